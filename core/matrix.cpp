// Dense locked matrix of doubles.
//
// A serialized matrix has the form, all in host byte order:
//     ncols: int32                 column count, -1 for an empty matrix
//     nrows: int32                 row count, -1 for an empty matrix
//     elements: double[nrows * ncols]
//                                  row-major, 8 bytes each; none when empty
// so it takes 8 + 8 * nrows * ncols bytes (8 for an empty matrix).

#include "matrix.h"

#include "fatal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <utility>

namespace {

// Holds the locks of up to three matrices, taken lowest object address first and
// each object once (so one matrix passed twice is locked once), and releases them
// in reverse order when it goes out of scope.
class ordered_locks {
public:
    ordered_locks(const matrix* a, const matrix* b, const matrix* c = nullptr)
    {
        const matrix* m[3] = {a, b, c};
        // std::less orders even unrelated addresses consistently, so two threads that lock the
        // same pair through this class cannot wait for each other. Sorting also puts equal
        // pointers side by side, which is why comparing with the last lock held is enough to find
        // a repeat.
        std::sort(m, m + 3, std::less<const matrix*>());
        for (const matrix* x : m) {
            if (x == nullptr || (count > 0 && held[count - 1] == x))
                continue;
            pthread_mutex_lock(&x->lock);
            held[count++] = x;
        }
    }
    ~ordered_locks()
    {
        while (count > 0)
            pthread_mutex_unlock(&held[--count]->lock);
    }
    ordered_locks(const ordered_locks&) = delete;
    ordered_locks& operator=(const ordered_locks&) = delete;

private:
    const matrix* held[3] = {nullptr, nullptr, nullptr};
    int count = 0;
};

// Holds one matrix's lock for a scope.
class one_lock {
public:
    explicit one_lock(const matrix* m) : m_(m) { pthread_mutex_lock(&m_->lock); }
    ~one_lock() { pthread_mutex_unlock(&m_->lock); }
    one_lock(const one_lock&) = delete;
    one_lock& operator=(const one_lock&) = delete;

private:
    const matrix* m_;
};

// Number of doubles of an r x c shape; negative counts have none.
long shape_elements(int r, int c)
{
    if (r <= 0 || c <= 0)
        return 0;
    // Widened before multiplying: 50000 x 50000 is 2500000000, which does not fit an int.
    return static_cast<long>(r) * c;
}

// Width of one column block of the blocked product: the rows of the transposed
// right operand that one pass reads take about 125000 bytes.
void product_blocks(int mrows, int mcols, long& nb, long& width)
{
    // A 500 x 500 operand takes 2000000 bytes, giving 16 blocks of (500 + 15) / 16 = 32 columns.
    // The width is rounded up so that the blocks together cover all the columns.
    nb = (static_cast<long long>(mcols) * mrows * 8) / 125000;
    width = nb == 0 ? mcols : (mcols + nb - 1) / nb;
    if (nb == 0)
        nb = 1;
}

// R (arows x mcols, zeroed by the caller) += A x m, where T is m transposed
// (mcols rows of mrows). Each element sums k = 0 .. inner - 1 in order.
void blocked_product(const double* A, int arows, int acols, const double* T, int mrows,
                     int mcols, double* R)
{
    long nb, w;
    product_blocks(mrows, mcols, nb, w);
    const int inner = std::min(acols, mrows);
    for (long b = 0; b < nb; b++) {
        const long lo = b * w;
        // The rounded width can leave the last blocks short or empty, so the end is capped: with
        // 500 columns in blocks of 32 the sixteenth covers 480 to 499.
        const long hi = std::min<long>((b + 1) * w, mcols);
        for (int i = 0; i < arows; i++) {
            const double* arow = A + static_cast<long>(i) * acols;
            for (long j = lo; j < hi; j++) {
                const double* trow = T + j * mrows;
                double s = 0;
                for (int k = 0; k < inner; k++)
                    s += arow[k] * trow[k];
                // A column belongs to one block, so this addition happens once per element and R
                // must start at zero for it to store the plain sum.
                R[static_cast<long>(i) * mcols + j] += s;
            }
        }
    }
}

// Determinant of the n x n matrix at a (row stride `stride`) by LU decomposition
// with partial pivoting; a zero pivot column gives 0, any NaN element gives NaN.
double lu_determinant(const double* a, int n, int stride)
{
    // The elimination overwrites its input, so it works on a packed copy. The stride lets the
    // leading square of a wider matrix be taken.
    std::vector<double> w(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            const double v = a[static_cast<long>(i) * stride + j];
            if (std::isnan(v))
                return std::numeric_limits<double>::quiet_NaN();
            w[static_cast<size_t>(i) * n + j] = v;
        }
    double d = 1.0;
    for (int k = 0; k < n; k++) {
        int p = k;
        double best = std::fabs(w[static_cast<size_t>(k) * n + k]);
        for (int i = k + 1; i < n; i++) {
            const double v = std::fabs(w[static_cast<size_t>(i) * n + k]);
            if (v > best) {
                best = v;
                p = i;
            }
        }
        if (best == 0.0)
            return 0.0;
        // Swapping two rows flips the sign of the determinant. For the rows (0, 2) and (3, 4) the
        // swap makes d = -1, the pivots 3 and 2 follow, and the result is -6, the same as 0 * 4 -
        // 2 * 3.
        if (p != k) {
            std::swap_ranges(w.begin() + static_cast<long>(k) * n, w.begin() + static_cast<long>(k + 1) * n,
                             w.begin() + static_cast<long>(p) * n);
            d = -d;
        }
        const double* prow = &w[static_cast<size_t>(k) * n];
        const double piv = prow[k];
        d *= piv;
        for (int i = k + 1; i < n; i++) {
            double* row = &w[static_cast<size_t>(i) * n];
            const double f = row[k] / piv;
            if (f == 0.0)
                continue;
            // Starts right of the pivot column: the entries below the pivot are not zeroed,
            // because no later step uses their values.
            for (int j = k + 1; j < n; j++)
                row[j] -= f * prow[j];
        }
    }
    return d;
}

}  // namespace

matrix::matrix() : ncols(-1), nrows(-1), detvalid(0), det(0), data(nullptr)
{
    pthread_mutex_init(&lock, nullptr);
}

// Allocates even for a shape without elements, so data is not null here, unlike in an empty
// matrix. The elements are uninitialised and must be written before they are read.
matrix::matrix(int r, int c) : ncols(c), nrows(r), detvalid(0), det(0), data(nullptr)
{
    pthread_mutex_init(&lock, nullptr);
    data = new double[shape_elements(r, c)];
}

// Delegating first makes the mutex and the empty state ready, both of which init needs.
matrix::matrix(const matrix& m) : matrix()
{
    init(m.data, m.nrows, m.ncols);
}

matrix::~matrix()
{
    pthread_mutex_destroy(&lock);
    release();
}

// Takes no lock and leaves detvalid alone; callers that go on using the matrix reset it
// themselves.
void matrix::release()
{
    delete[] data;
    data = nullptr;
    ncols = nrows = -1;
}

long matrix::elements() const
{
    return data == nullptr ? 0 : shape_elements(nrows, ncols);
}

matrix& matrix::operator=(const matrix& m)
{
    if (&m == this)
        return *this;
    // Both locks are held for the whole copy, so neither the source nor the target can change
    // between sizing and copying. Self-assignment has already returned, as there is nothing to
    // copy.
    ordered_locks held(this, &m);
    if (m.data == nullptr) {
        release();
        detvalid = 0;
        return *this;
    }
    init_nolock(m.data, m.nrows, m.ncols);
    return *this;
}

// ---------------------------------------------------------------- sizing

long matrix::init_nolock(int r, int c)
{
    // Storage is replaced when the present shape has fewer elements than the new one needs. The
    // allocated capacity is not remembered: going from 4 x 4 to 2 x 2 and then to 3 x 3 allocates
    // again. Old values are not cleared, so callers must fill or zero the matrix.
    const long need = shape_elements(r, c);
    if (data == nullptr || elements() < need) {
        delete[] data;
        data = new double[need];
    }
    nrows = r;
    ncols = c;
    detvalid = 0;
    return 0;
}

long matrix::init_nolock(const double* src, int r, int c)
{
    // A null source means an empty matrix, whatever the counts say; this is how copies of empty
    // matrices stay empty.
    if (src == nullptr) {
        release();
        detvalid = 0;
        return 0;
    }
    init_nolock(r, c);
    // memmove allows src to overlap this storage, but that holds just while the new shape fits the
    // present one; growing frees the old storage before this copy.
    if (elements() > 0)
        std::memmove(data, src, sizeof(double) * elements());
    return 0;
}

long matrix::init_nolock(const double* const* rows, int r, int c)
{
    if (rows == nullptr) {
        release();
        detvalid = 0;
        return 0;
    }
    init_nolock(r, c);
    // The rows may lie anywhere in memory and are packed here one after another, each supplying c
    // doubles. The test on c keeps a negative count from becoming a huge copy size.
    for (int i = 0; i < r && c > 0; i++)
        std::memmove(data + static_cast<long>(i) * c, rows[i], sizeof(double) * c);
    return 0;
}

long matrix::init_nolock(const double* src, int n)
{
    // A flat array becomes a column vector, n rows by one column.
    return init_nolock(src, n, 1);
}

long matrix::init(int r, int c)
{
    // The public forms take the lock and leave the work to the _nolock forms. Code that already
    // holds the lock must call the latter, because this mutex has default attributes and is not
    // made to be locked again by its holder.
    one_lock held(this);
    return init_nolock(r, c);
}

long matrix::init(const double* src, int r, int c)
{
    one_lock held(this);
    return init_nolock(src, r, c);
}

long matrix::init(const double* const* rows, int r, int c)
{
    one_lock held(this);
    return init_nolock(rows, r, c);
}

long matrix::init(const double* src, int n)
{
    one_lock held(this);
    return init_nolock(src, n);
}

long matrix::initidentity(double x, int n)
{
    one_lock held(this);
    init_nolock(n, n);
    // Sizing leaves old or uninitialised values behind, so the off-diagonal elements have to be
    // cleared before the diagonal is set.
    zero_nolock();
    for (int i = 0; i < n; i++)
        data[static_cast<long>(i) * n + i] = x;
    return 0;
}

long matrix::initrand(int r, int c)
{
    one_lock held(this);
    init_nolock(r, c);
    const long n = elements();
    // The division is done in integers before the conversion, so the elements are whole numbers,
    // from 0 to 21474836 for the range of random().
    for (long i = 0; i < n; i++)
        data[i] = static_cast<double>(random() / 100);
    return 0;
}

long matrix::initminor_nolock(matrix& m, int r, int c)
{
    // A minor of this matrix itself is taken from a copy of its elements.
    std::vector<double> own;
    const double* src = m.data;
    const int mr = m.nrows, mc = m.ncols;
    if (&m == this) {
        own.assign(data, data + elements());
        src = own.data();
    }
    // r and c must be valid indices of m: one that matches no row or column would skip nothing and
    // write past the smaller shape. Removing row 1 and column 1 of a 3 x 3 matrix keeps the flat
    // elements 0, 2, 6 and 8, written in that order.
    init_nolock(mr - 1, mc - 1);
    long o = 0;
    for (int i = 0; i < mr; i++) {
        if (i == r)
            continue;
        for (int j = 0; j < mc; j++) {
            if (j == c)
                continue;
            data[o++] = src[static_cast<long>(i) * mc + j];
        }
    }
    return 0;
}

long matrix::initminor(matrix& m, int r, int c)
{
    ordered_locks held(this, &m);
    return initminor_nolock(m, r, c);
}

long matrix::zero_nolock()
{
    const long n = elements();
    for (long i = 0; i < n; i++)
        data[i] = 0.0;
    detvalid = 0;
    return 0;
}

long matrix::zero()
{
    one_lock held(this);
    return zero_nolock();
}

long matrix::del()
{
    one_lock held(this);
    release();
    detvalid = 0;
    return 0;
}

// Makes out an identity matrix as wide as this one; the elements of this matrix play no part.
long matrix::diag(matrix& out)
{
    const int n = ncols;
    return out.initidentity(1.0, n);
}

// ---------------------------------------------------------------- access

double matrix::get(int r, int c) const
{
    // The indices are not checked, so the caller must keep r and c inside the shape.
    one_lock held(this);
    return data[static_cast<long>(r) * ncols + c];
}

long matrix::set(double x, int r, int c)
{
    one_lock held(this);
    data[static_cast<long>(r) * ncols + c] = x;
    // Any change to an element has to drop the cached determinant, or determinant() would keep
    // returning the value from before it.
    detvalid = 0;
    return 0;
}

double matrix::sum() const
{
    one_lock held(this);
    double s = 0;
    const long n = elements();
    // Adds absolute values, so 1 and -2 give 3 and opposite signs do not cancel.
    for (long i = 0; i < n; i++)
        s += std::fabs(data[i]);
    return s;
}

double matrix::diagsum() const
{
    one_lock held(this);
    if (nrows != ncols || elements() == 0)
        return 0;
    double s = 0;
    for (int i = 0; i < nrows; i++)
        s += data[static_cast<long>(i) * ncols + i];
    return s;
}

double matrix::logdiagsum() const
{
    one_lock held(this);
    if (nrows != ncols || elements() == 0)
        return 0;
    double s = 0;
    // Adding logarithms gives the logarithm of the diagonal's product without forming that
    // product, which could overflow or underflow. A zero on the diagonal makes the sum minus
    // infinity, a negative one NaN.
    for (int i = 0; i < nrows; i++)
        s += std::log(data[static_cast<long>(i) * ncols + i]);
    return s;
}

double matrix::maxdiag() const
{
    // Takes no lock, so the caller must keep other threads from changing the matrix meanwhile. For
    // a matrix that is not square the diagonal ends at the shorter side.
    if (elements() == 0)
        return 0;
    const int n = std::min(nrows, ncols);
    double best = data[0];
    for (int i = 1; i < n; i++)
        best = std::max(best, data[static_cast<long>(i) * ncols + i]);
    return best;
}

int matrix::isidentity() const
{
    one_lock held(this);
    if (nrows != ncols)
        return 0;
    if (elements() == 0)
        return 1;
    for (int i = 0; i < nrows; i++)
        for (int j = 0; j < ncols; j++) {
            const double v = data[static_cast<long>(i) * ncols + j];
            if (std::fabs(i == j ? v - 1.0 : v) > 1e-8)
                return 0;
        }
    return 1;
}

// Reports infinities as well as NaN. It does not lock, so it can be called with the lock held, and
// must be protected by the caller otherwise.
int matrix::notgood() const
{
    const long n = elements();
    for (long i = 0; i < n; i++)
        if (!std::isfinite(data[i]))
            return 1;
    return 0;
}

double matrix::determinant_nolock()
{
    // The caller holds the lock, as the result is cached in det and detvalid. A 2 x 2 matrix is
    // computed directly each time and not cached; an empty one gives 0, and one that is not square
    // gives the determinant of its leading square.
    if (detvalid == 1)
        return det;
    if (nrows == 2 && ncols == 2 && data != nullptr)
        return data[0] * data[3] - data[1] * data[2];
    double v;
    if (ncols <= 0 || elements() == 0)
        v = 0;
    else if (ncols == 1)
        v = data[0];
    else
        v = lu_determinant(data, std::min(nrows, ncols), ncols);
    det = v;
    detvalid = 1;
    return v;
}

double matrix::determinant()
{
    one_lock held(this);
    if (detvalid == 1)
        return det;
    return determinant_nolock();
}

// ---------------------------------------------------------------- in-place arithmetic

long matrix::multiply(double x)
{
    one_lock held(this);
    // The product is not tested for overflow, and the cached determinant is discarded instead of
    // being rescaled.
    const long n = elements();
    for (long i = 0; i < n; i++)
        data[i] *= x;
    detvalid = 0;
    return 0;
}

long matrix::divide(double x)
{
    one_lock held(this);
    const long n = elements();
    for (long i = 0; i < n; i++)
        data[i] /= x;
    detvalid = 0;
    return 0;
}

long matrix::add(const matrix& m)
{
    ordered_locks held(this, &m);
    // The count comes from this matrix and the shapes are not compared, so m must have at least as
    // many elements. Adding a matrix to itself doubles it, since an element is read before it is
    // written.
    const long n = elements();
    for (long i = 0; i < n; i++)
        data[i] += m.data[i];
    detvalid = 0;
    return 0;
}

long matrix::addmult(const matrix& m, double x)
{
    ordered_locks held(this, &m);
    const long n = elements();
    // With m being this matrix and x = 0.5 the elements grow by half, as no element is read again
    // after its update.
    for (long i = 0; i < n; i++)
        data[i] += x * m.data[i];
    detvalid = 0;
    return 0;
}

long matrix::addtransposemult(const matrix& v, double x)
{
    ordered_locks held(this, &v);
    // v's elements are read from a copy when v is this matrix, which changes here.
    std::vector<double> own;
    const double* e = v.data;
    if (&v == this) {
        own.assign(data, data + elements());
        e = own.data();
    }
    // Adds x times the outer product of v with itself, reading v as a flat list that must hold at
    // least as many elements as the longer side of this matrix. For v = (1, 2) and x = 3 a 2 x 2
    // matrix gains the rows (3, 6) and (6, 12).
    for (int i = 0; i < nrows; i++)
        for (int j = 0; j < ncols; j++)
            data[static_cast<long>(i) * ncols + j] += x * e[i] * e[j];
    detvalid = 0;
    return 0;
}

long matrix::addtranspose(const matrix& v)
{
    ordered_locks held(this, &v);
    std::vector<double> own;
    const double* e = v.data;
    // The outer product reads the leading elements again for later rows, so adding from the live
    // storage would mix in elements that have already been updated.
    if (&v == this) {
        own.assign(data, data + elements());
        e = own.data();
    }
    for (int i = 0; i < nrows; i++)
        for (int j = 0; j < ncols; j++)
            data[static_cast<long>(i) * ncols + j] += e[i] * e[j];
    detvalid = 0;
    return 0;
}

long matrix::transposemult(const matrix& b)
{
    ordered_locks held(this, &b);
    // Replaces this matrix by its product with the transpose of b, so the sums pair a row of this
    // matrix with a row of b: (1, 2) and (3, 4) give 11. This matrix needs at least as many
    // columns as b.
    const int r = nrows, c = b.nrows, inner = b.ncols;
    double* out = new double[shape_elements(r, c)];
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++) {
            double s = 0;
            for (int k = 0; k < inner; k++)
                s += data[static_cast<long>(i) * ncols + k] * b.data[static_cast<long>(j) * b.ncols + k];
            out[static_cast<long>(i) * c + j] = s;
        }
    // The old storage goes after the last sum, which also makes b == this work. The row count
    // stays the same, so only ncols has to follow the new shape.
    delete[] data;
    data = out;
    ncols = c;
    detvalid = 0;
    return 0;
}

long matrix::transposemult(const matrix& a, const matrix& b)
{
    ordered_locks held(this, &a, &b);
    // The shared length is taken from b, so a must have at least as many columns.
    const int r = a.nrows, c = b.nrows, inner = b.ncols;
    std::vector<double> out(shape_elements(r, c));
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++) {
            double s = 0;
            for (int k = 0; k < inner; k++)
                s += a.data[static_cast<long>(i) * a.ncols + k] * b.data[static_cast<long>(j) * b.ncols + k];
            out[static_cast<size_t>(i) * c + j] = s;
        }
    // The sums are formed apart first, so a or b may be this matrix.
    init_nolock(r, c);
    if (!out.empty())
        std::memcpy(data, out.data(), sizeof(double) * out.size());
    return 0;
}

// ---------------------------------------------------------------- new matrices

matrix matrix::operator+(const matrix& m) const
{
    // r is local and unknown to other threads, so its storage is filled through init_nolock
    // without taking its lock. m needs at least as many elements as this matrix.
    matrix r;
    ordered_locks held(this, &m);
    r.init_nolock(data, nrows, ncols);
    const long n = elements();
    for (long i = 0; i < n; i++)
        r.data[i] += m.data[i];
    return r;
}

matrix matrix::operator-(const matrix& m) const
{
    matrix r;
    ordered_locks held(this, &m);
    r.init_nolock(data, nrows, ncols);
    const long n = elements();
    for (long i = 0; i < n; i++)
        r.data[i] -= m.data[i];
    return r;
}

matrix matrix::operator*(double x) const
{
    matrix r;
    one_lock held(this);
    r.init_nolock(data, nrows, ncols);
    const long n = elements();
    for (long i = 0; i < n; i++)
        r.data[i] *= x;
    return r;
}

matrix matrix::operator/(double x) const
{
    matrix r;
    one_lock held(this);
    r.init_nolock(data, nrows, ncols);
    const long n = elements();
    for (long i = 0; i < n; i++)
        r.data[i] /= x;
    return r;
}

matrix matrix::operator*(const matrix& m) const
{
    matrix r;
    ordered_locks held(this, &m);
    // If the inner dimensions differ, the sums run over their common part and no error is
    // reported.
    const int R = nrows, C = m.ncols, inner = std::min(ncols, m.nrows);
    r.init_nolock(R, C);
    r.zero_nolock();
    // The choice depends on the right operand alone: 9 x 11 = 99 elements still take the plain
    // loop, 10 x 10 = 100 the blocked one. Both add the products for k in ascending order, which
    // matters because rounding depends on the order of additions.
    if (shape_elements(m.nrows, m.ncols) <= 99) {
        // The plain loop: the reference the blocked form below must match exactly.
        for (int i = 0; i < R; i++)
            for (int j = 0; j < C; j++) {
                double s = 0;
                for (int k = 0; k < inner; k++)
                    s += data[static_cast<long>(i) * ncols + k] * m.data[static_cast<long>(k) * m.ncols + j];
                r.data[static_cast<long>(i) * C + j] = s;
            }
        return r;
    }
    // Transposing the right operand puts its columns in contiguous memory, so the inner loop walks
    // two arrays forward instead of jumping a whole row per step.
    std::vector<double> t(shape_elements(m.nrows, m.ncols));
    for (int k = 0; k < m.nrows; k++)
        for (int j = 0; j < C; j++)
            t[static_cast<size_t>(j) * m.nrows + k] = m.data[static_cast<long>(k) * m.ncols + j];
    blocked_product(data, R, ncols, t.data(), m.nrows, C, r.data);
    return r;
}

long matrix::transpose_nolock(matrix& out) const
{
    // The caller holds this matrix's lock but not that of a different out, because out.init takes
    // it. The elements are gathered in t before any resizing, so that the in-place case does not
    // overwrite what it still has to read.
    const int r = nrows, c = ncols;
    std::vector<double> t(shape_elements(r, c));
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++)
            t[static_cast<size_t>(j) * r + i] = data[static_cast<long>(i) * c + j];
    if (&out == this) {
        // Transposing in place: the caller holds this lock already.
        matrix& self = const_cast<matrix&>(*this);
        self.init_nolock(c, r);
        if (!t.empty())
            std::memcpy(self.data, t.data(), sizeof(double) * t.size());
        return 0;
    }
    out.init(c, r);
    if (!t.empty())
        std::memcpy(out.data, t.data(), sizeof(double) * t.size());
    out.detvalid = 0;
    return 0;
}

long matrix::transpose(matrix& out) const
{
    // Both locks in address order (one when out is this matrix), so two threads
    // transposing a pair of matrices into each other cannot deadlock.
    ordered_locks held(this, &out);
    // An empty source empties out. The flag is cleared here because release does not do it.
    if (data == nullptr) {
        out.release();
        out.detvalid = 0;
        return 0;
    }
    const int r = nrows, c = ncols;
    // Element (0, 2) of a 2 x 3 matrix, at flat index 2, moves to index 2 * 2 + 0 = 4 of the 3 x 2
    // result. Working through t keeps this correct when out is this matrix.
    std::vector<double> t(shape_elements(r, c));
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++)
            t[static_cast<size_t>(j) * r + i] = data[static_cast<long>(i) * c + j];
    out.init_nolock(c, r);
    if (!t.empty())
        std::memcpy(out.data, t.data(), sizeof(double) * t.size());
    return 0;
}

matrix matrix::transpose() const
{
    matrix r;
    transpose(r);
    return r;
}

// One Gauss-Jordan step: scales row r so that its entry in column c becomes 1, then clears that
// column in the other rows. The rows (2, 4) and (3, 5) with r = c = 0 become (1, 2) and (0, -1).
// The entry must not be zero.
long matrix::pivot(double** rows, int r, int c, int n, int width)
{
    double* pr = rows[r];
    // Saved first because the loop overwrites pr[c] itself; f below is kept apart for the same
    // reason.
    const double p = pr[c];
    for (int k = 0; k < width; k++)
        pr[k] /= p;
    for (int j = 0; j < n; j++) {
        if (j == r)
            continue;
        double* row = rows[j];
        const double f = row[c];
        for (int k = 0; k < width; k++)
            row[k] -= pr[k] * f;
    }
    return 0;
}

matrix matrix::invert() const
{
    matrix result;
    one_lock held(this);
    if (data == nullptr)
        return result;
    // The rows hold this matrix on the left and the identity on the right. The steps that turn the
    // left half into the identity turn the right half into the inverse. Singularity is not
    // reported: dividing by a zero pivot puts infinities or NaN into the result.
    const int n = nrows, width = 2 * ncols;
    std::vector<std::vector<double>> store(n, std::vector<double>(width, 0.0));
    std::vector<double*> rows(n);
    for (int i = 0; i < n; i++) {
        std::memcpy(store[i].data(), data + static_cast<long>(i) * ncols, sizeof(double) * ncols);
        if (i < ncols)
            store[i][ncols + i] = 1.0;
        rows[i] = store[i].data();
    }
    for (int i = 0; i < n && i < ncols; i++) {
        // Bring the row with the largest entry of column i up, so a zero (or tiny)
        // leading entry of a regular matrix does not wreck the elimination.
        int best = i;
        for (int j = i + 1; j < n; j++)
            if (std::fabs(rows[j][i]) > std::fabs(rows[best][i]))
                best = j;
        // Exchanges pointers, not contents. The identity half moves along with its row, so the
        // inverse needs no reordering afterwards, but from here on rows must be used instead of
        // store.
        std::swap(rows[i], rows[best]);
        pivot(rows.data(), i, i, n, width);
    }
    result.init_nolock(n, ncols);
    for (int i = 0; i < n; i++)
        std::memcpy(result.data + static_cast<long>(i) * ncols, rows[i] + ncols, sizeof(double) * ncols);
    return result;
}

namespace {

// Printing the matrix goes through get, which takes the lock, so callers must not hold the lock of
// m.
[[noreturn]] void triangle_assert(const matrix& m)
{
    std::cout << "invertL assert error\n" << m << "\n";
    std::cout << "ERROR a " << m.rows() << " x " << m.cols()
              << " matrix to invert as a triangle is not triangular\n";
    fatal_exit(1);
}

}  // namespace

matrix matrix::invertL() const
{
    matrix result;
    if (elements() == 0)
        return result;
    // Entries above the diagonal count as zero up to 1e-9; a larger one ends the process.
    for (int i = 0; i < nrows; i++)
        for (int j = i + 1; j < ncols; j++)
            if (std::fabs(data[static_cast<long>(i) * ncols + j]) > 1e-9)
                triangle_assert(*this);
    const int n = nrows;
    result.initidentity(1.0, n);
    std::vector<double> w(data, data + elements());
    auto W = [&](int r, int c) -> double& { return w[static_cast<size_t>(r) * ncols + c]; };
    auto R = [&](int r, int c) -> double& { return result.data[static_cast<long>(r) * n + c]; };
    R(0, 0) = 1.0 / W(0, 0);
    for (int i = 1; i < n; i++) {
        R(i, i) = 1.0 / W(i, i);
        for (int k = 0; k < i; k++)
            W(i, k) = W(i, k) / W(i, i);
        W(i, i) = 1.0;
    }
    for (int i = 0; i < n; i++)
        for (int k = i + 1; k < n; k++)
            R(k, i) = -W(k, i);
    return result;
}

matrix matrix::invertU() const
{
    matrix result;
    if (elements() == 0)
        return result;
    for (int i = 1; i < nrows; i++)
        for (int j = 0; j < i && j < ncols; j++)
            if (std::fabs(data[static_cast<long>(i) * ncols + j]) > 1e-9)
                triangle_assert(*this);
    const int n = nrows;
    result.initidentity(1.0, n);
    std::vector<double> w(data, data + elements());
    auto W = [&](int r, int c) -> double& { return w[static_cast<size_t>(r) * ncols + c]; };
    auto R = [&](int r, int c) -> double& { return result.data[static_cast<long>(r) * n + c]; };
    for (int i = 0; i < n; i++) {
        R(i, i) = 1.0 / W(i, i);
        for (int j = i + 1; j < ncols; j++)
            W(i, j) = W(i, j) / W(i, i);
        W(i, i) = 1.0;
    }
    for (int c = n - 2; c >= 1; c--)
        for (int k = c + 1; k < n; k++)
            R(k, c) = -W(k, c);
    return result;
}

// ---------------------------------------------------------------- factorisation

int matrix::cholesky(matrix& out)
{
    if (&out == this) {
        // Factorising into itself: build the factor apart, then take it over.
        matrix f;
        // If the factorisation fails, this matrix keeps its elements, because the partial factor
        // is in f. No lock is held here, since the inner call and the assignment take their own.
        if (cholesky(f) != 0)
            return -1;
        *this = f;
        return 0;
    }
    ordered_locks held(this, &out);
    // A positive definite matrix has a positive determinant, so a negative one is refused before
    // out is touched. Zero and NaN pass this test and are left to the pivot check.
    const double d = determinant_nolock();
    if (d < 0)
        return -1;
    const int n = ncols;
    out.init_nolock(nrows, ncols);
    out.zero_nolock();
    auto A = [&](int r, int c) { return data[static_cast<long>(r) * ncols + c]; };
    auto L = [&](int r, int c) -> double& { return out.data[static_cast<long>(r) * n + c]; };
    for (int i = 0; i < n; i++) {
        if (i == 0) {
            L(0, 0) = A(0, 0);
        } else {
            // Builds the lower factor row by row, so the entries used from earlier rows are final.
            // For the rows (4, 2) and (2, 5): L(0,0) = 2, L(1,0) = 2 / 2 = 1 and L(1,1) = sqrt(5 -
            // 1) = 2. These formulas read A on and below the diagonal, and symmetry is not
            // checked.
            for (int j = 0; j < i; j++) {
                double s = 0;
                for (int k = 0; k < j; k++)
                    s += L(i, k) * L(j, k);
                L(i, j) = (1.0 / L(j, j)) * (A(i, j) - s);
            }
            double s = 0;
            for (int k = 0; k < i; k++)
                s += L(i, k) * L(i, k);
            L(i, i) = A(i, i) - s;
        }
        // A pivot that is zero, negative, NaN or infinite means the matrix is not
        // positive definite (or holds bad values): report it so the caller can
        // perturb the diagonal and retry.
        if (!(L(i, i) > 0) || !std::isfinite(L(i, i)))
            return -1;
        L(i, i) = std::sqrt(L(i, i));
    }
    // Moves the factor above the diagonal, so out is upper triangular and the input equals
    // transpose(out) times out; the example above ends as the rows (2, 1) and (0, 2). A failure
    // return after sizing leaves out partly filled.
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            L(i, j) = L(j, i);
            L(j, i) = 0;
            if (!std::isfinite(L(i, j)))
                return -1;
        }
    return 0;
}

// ---------------------------------------------------------------- serialization

long matrix::serialize(char** out, int& size) const
{
    // The buffer comes from new[] and passes to the caller, who frees it with delete[]. A 2 x 3
    // matrix takes 8 + 48 = 56 bytes. No lock is taken, so the matrix must not change during the
    // call.
    const long n = elements();
    size = static_cast<int>(8 + 8 * n);
    char* buf = new char[size];
    const int32_t c = data == nullptr ? -1 : ncols;
    const int32_t r = data == nullptr ? -1 : nrows;
    std::memcpy(buf, &c, 4);
    std::memcpy(buf + 4, &r, 4);
    if (n > 0)
        std::memcpy(buf + 8, data, sizeof(double) * n);
    *out = buf;
    return 0;
}

long matrix::deserialize(const char* in, int size)
{
    // Refused input returns -1 before anything is modified, so the matrix keeps its former
    // contents.
    if (in == nullptr || size < 8)
        return -1;
    int32_t c, r;
    std::memcpy(&c, in, 4);
    std::memcpy(&r, in + 4, 4);
    // del takes the lock itself, so this case is handled before the lock below is acquired.
    if (c == -1 && r == -1) {
        del();
        return 0;
    }
    if (c < 0 || r < 0)
        return -1;
    // Multiplied in 64 bits, since two large counts overflow an int. The available size is divided
    // instead of n being multiplied by 8, which keeps the comparison free of overflow too; surplus
    // bytes at the end are ignored.
    const long long n = static_cast<long long>(r) * c;
    if (n > (static_cast<long long>(size) - 8) / 8)
        return -1;
    one_lock held(this);
    init_nolock(r, c);
    if (n > 0)
        std::memcpy(data, in + 8, sizeof(double) * n);
    return 0;
}

// ---------------------------------------------------------------- chained products

long matrix::multiply(matrix* a, matrix* b, matrix* out, double** buf, int& bufsize)
{
    // When out is also an operand the product is formed apart and assigned at the end.
    matrix apart;
    matrix* dst = (out == a || out == b) ? &apart : out;
    // Sizing dst before the operands are read is the reason an operand cannot serve as dst. init
    // releases the lock on return, so it can be taken again for the product.
    dst->init(a->nrows, b->ncols);

    // The scratch space holds b transposed, and bufsize counts doubles, not bytes. With buf given,
    // the buffer is created or enlarged as needed and stays with the caller, who frees it with
    // delete[]; with a null buf it lives for this call alone.
    const long need = shape_elements(b->nrows, b->ncols);
    double* t;
    bool own = false;
    if (buf == nullptr) {
        t = new double[need];
        own = true;
        std::cout << "creating buffer 1\n";
    } else if (*buf == nullptr) {
        *buf = new double[need];
        bufsize = static_cast<int>(need);
        t = *buf;
        std::cout << "creating buffer 2\n";
    } else if (bufsize < need) {
        delete[] *buf;
        *buf = new double[need];
        bufsize = static_cast<int>(need);
        t = *buf;
        std::cout << "creating buffer 3\n";
    } else {
        t = *buf;
    }
    for (int k = 0; k < b->nrows; k++)
        for (int j = 0; j < b->ncols; j++)
            t[static_cast<long>(j) * b->nrows + k] = b->data[static_cast<long>(k) * b->ncols + j];

    {
        one_lock held(dst);
        // Needed because init leaves old values in place and blocked_product adds to what it
        // finds.
        dst->zero_nolock();
        long nb, w;
        product_blocks(b->nrows, b->ncols, nb, w);
        std::cout << "using " << nb << " blocks\n";
        blocked_product(a->data, a->nrows, a->ncols, t, b->nrows, b->ncols, dst->data);
    }
    if (own)
        delete[] t;
    if (dst != out)
        *out = apart;
    return 0;
}

long matrix::multiply(std::vector<matrix*>& list)
{
    // Multiplies from left to right. Fewer than two matrices return -1 and leave this one
    // unchanged.
    if (list.size() < 2)
        return -1;
    double* buf = nullptr;
    int bufsize = 0;
    if (list.size() == 2) {
        multiply(list[0], list[1], this, &buf, bufsize);
    } else {
        // The two temporaries take turns as operand and target. With four matrices t[0] holds the
        // first product, t[1] the product with the third and t[0] the final one, so a step does
        // not write over its own operand.
        matrix t[2];
        multiply(list[0], list[1], &t[0], &buf, bufsize);
        int cur = 0;
        for (size_t k = 2; k < list.size(); k++) {
            multiply(&t[cur], list[k], &t[1 - cur], &buf, bufsize);
            cur = 1 - cur;
        }
        // The old contents go after the last product, so this matrix may itself appear in the
        // list. del has to come before the lock, because it locks too.
        del();
        one_lock held(this);
        data = t[cur].data;
        nrows = t[cur].nrows;
        ncols = t[cur].ncols;
        detvalid = 0;
        // The storage now belongs to this matrix; clearing the pointer keeps the destructor of t
        // from freeing it.
        t[cur].data = nullptr;
        t[cur].nrows = t[cur].ncols = -1;
    }
    delete[] buf;
    return 0;
}

// ---------------------------------------------------------------- free functions

double point_dis(matrix& a, matrix& b)
{
    // Euclidean distance between the first columns: (0, 0) and (3, 4) give 5. b needs at least as
    // many rows as a, as get does not check its indices.
    double s = 0;
    for (int r = 0; r < a.rows(); r++) {
        const double d = a.get(r, 0) - b.get(r, 0);
        s += d * d;
    }
    return std::sqrt(s);
}

std::ostream& operator<<(std::ostream& s, const matrix& m)
{
    // An empty matrix prints nothing. Elements are read through get, which locks for one element
    // at a time, so the caller must not hold the lock, and a concurrent change can show up halfway
    // through the output.
    if (m.data == nullptr)
        return s;
    for (int r = 0; r < m.rows(); r++) {
        for (int c = 0; c < m.cols(); c++)
            s << m.get(r, c) << " ";
        s << "\n";
    }
    return s;
}
