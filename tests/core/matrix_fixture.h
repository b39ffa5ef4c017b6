#ifndef MATRIX_FIXTURE_H
#define MATRIX_FIXTURE_H

#include <initializer_list>

#include "matrix.h"

// An r x c matrix with the given elements in row order.
inline matrix make(int r, int c, std::initializer_list<double> v)
{
    matrix m(r, c);
    int i = 0;
    for (double x : v)
        m.data[i++] = x;
    return m;
}

#endif
