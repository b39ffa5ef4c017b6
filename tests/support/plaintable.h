#ifndef PLAINTABLE_H
#define PLAINTABLE_H

// The table base opened as it is: one B-tree file of the given name, for tests of
// the environment and the frame that need some table and nothing of its records.

#include <string>

#include "dbtable.h"

class plaintable : public dbtable {
public:
    explicit plaintable(const std::string& name = "plain.db")
    {
        dbname = name;
        files.push_back(name);
    }
};

#endif
