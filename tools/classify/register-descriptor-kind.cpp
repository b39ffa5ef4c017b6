// Adds a feature vector type to the classifier store: the whole of a text file
// becomes the type's text; prints the new type's id.

#include "kindregistration.h"

int main(int argc, char** argv)
{
    return register_kind(argc, argv, kindtable::featurevector);
}
