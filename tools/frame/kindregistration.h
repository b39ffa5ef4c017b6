#ifndef KINDREGISTRATION_H
#define KINDREGISTRATION_H

// The kind registration behind register-descriptor-kind and register-model-kind.
//
// Both programs read the whole of a text file, store it byte for byte as the text
// of a new kind row of the classifier store and print the row's id:
//
//   featurevector  a featurevectortype row ("feature vector type inserted as ID")
//   classifier     a classifiertype row ("classifier type inserted as ID")
//
// Options: -d/--db the store's file (created with its tables when missing),
// -t/--text the text file. A text file or store that cannot be opened prints an
// ERROR line, inserts nothing and gives status 1.

#include <string>

enum class kindtable { featurevector, classifier };

// The whole of main for either program.
int register_kind(int argc, char** argv, kindtable which);

// Reads the file at path in chunks of up to 511 bytes into text, exactly as its
// bytes stand. Returns false when it cannot be opened or read to its end.
bool read_whole_file(const std::string& path, std::string& text);

#endif
