#ifndef MATRIX_H
#define MATRIX_H

#include <iosfwd>
#include <pthread.h>
#include <vector>

// A dense matrix of doubles, row-major; column vectors are n x 1 matrices.
//
// Every matrix carries its own (non-recursive) mutex. Public operations take the
// locks of the matrices they touch; an operation on two or three matrices takes
// them lowest object address first and each object once, so threads sharing
// matrices never deadlock on lock order and passing one matrix twice is safe.
// The _nolock members do the same work for callers that already hold the lock.
//
// Shapes and indices are never checked: callers pass matching shapes (same size
// for element-wise operations, left columns equal to right rows for products,
// square matrices for determinants, inverses and factorisations).
//
// The buffer may hold more elements than nrows x ncols: resizing reuses it when it
// is large enough and never clears the contents. An empty matrix has no buffer and
// counts of -1, and every operation over all elements treats it as having none.
class matrix {
public:
    int ncols;     // -1 when empty
    int nrows;     // -1 when empty
    int detvalid;  // 1 when det holds the determinant of the current contents
    double det;
    double* data;  // new[], owned; element (r, c) at r * ncols + c; null when empty
    mutable pthread_mutex_t lock;

    matrix();
    matrix(int r, int c);          // contents undefined
    matrix(const matrix& m);       // m's lock is not taken
    ~matrix();
    matrix& operator=(const matrix& m);

    // Sizing and filling. Every form sets detvalid to 0.
    long init(int r, int c);
    // A null src empties the matrix as del() does.
    long init(const double* src, int r, int c);
    // Row i is copied from rows[i] (c doubles each); a null array empties the matrix.
    long init(const double* const* rows, int r, int c);
    // n x 1 column vector of the n doubles at src.
    long init(const double* src, int n);
    long initidentity(double x, int n);
    // r x c of random() / 100 (integer division).
    long initrand(int r, int c);
    // m without row r and column c. m may be this matrix.
    long initminor(matrix& m, int r, int c);
    long zero();
    long del();
    // out = identity of size ncols of this matrix.
    long diag(matrix& out);

    int rows() const { return nrows; }
    int cols() const { return ncols; }
    double get(int r, int c) const;
    long set(double x, int r, int c);

    double sum() const;         // sum of absolute values
    double diagsum() const;     // trace when square and not empty, else 0
    double logdiagsum() const;  // sum of ln of the diagonal when square, else 0
    double maxdiag() const;     // largest diagonal element; 0 for a matrix without elements
    int isidentity() const;     // within 1e-8; empty and 0 x 0 count as identity
    int notgood() const;        // 1 when any element is NaN or infinite
    // Determinant by LU decomposition with partial pivoting (2 x 2 directly).
    // Cached for every shape but 2 x 2 until the next change of elements.
    double determinant();

    // In-place arithmetic; every form sets detvalid to 0.
    long multiply(double x);
    long divide(double x);
    long add(const matrix& m);
    long addmult(const matrix& m, double x);
    // this(i, j) += v(i) * v(j), v(k) being the k-th element of v.
    long addtranspose(const matrix& v);
    // this(i, j) += x * v(i) * v(j).
    long addtransposemult(const matrix& v, double x);
    // this = this x b^T, into a new buffer of nrows x b.nrows.
    long transposemult(const matrix& b);
    // this = a x b^T; either operand may be this matrix.
    long transposemult(const matrix& a, const matrix& b);

    // New matrices.
    matrix operator+(const matrix& m) const;
    matrix operator-(const matrix& m) const;
    matrix operator*(double x) const;
    matrix operator/(double x) const;
    // Product. A right operand of more than 99 elements is transposed once and
    // walked in column blocks of about 125000 bytes; both paths sum in the same
    // order and give identical results.
    matrix operator*(const matrix& m) const;
    matrix transpose() const;
    // Inverse by Gauss-Jordan elimination with row exchanges (largest pivot).
    // A singular matrix gives infinities or NaN without a message.
    matrix invert() const;
    // Triangular reciprocals (no lock). invertL: 1 / l(i,i) on the diagonal and
    // -l(k,i) / l(k,k) below it. invertU: 1 / u(i,i) on the diagonal, 0 above it
    // and the negated lower entries of columns 1 to n - 2 below it. Products of
    // off-diagonal entries never enter the result. An input that is not triangular
    // within 1e-9 prints "invertL assert error" and the matrix and ends the process.
    matrix invertL() const;
    matrix invertU() const;

    // out = transposed copy, under both locks; out may be this matrix.
    long transpose(matrix& out) const;
    // Upper Cholesky factor U of this symmetric matrix (this = U^T U) into out.
    // Returns 0, or -1 when the determinant is negative (out untouched), when a
    // pivot is zero, negative, NaN or infinite, or when an off-diagonal entry of
    // the factor is NaN or infinite (out then holds a partial factor). out may be
    // this matrix; on failure it is then left unchanged.
    int cholesky(matrix& out);

    // Serialized form: see the layout at the top of matrix.cpp.
    // serialize allocates size = 8 + 8 * element count bytes with new[] and hands
    // them to the caller, who frees them with delete[].
    long serialize(char** out, int& size) const;
    // Reads that layout from the size bytes at in. Returns 0, or -1 (matrix
    // unchanged) when the blob is shorter than its header and elements or its
    // shape is invalid; never reads past in + size.
    long deserialize(const char* in, int size);

    // out = a x b with a reusable transposition buffer. buf null: a private buffer
    // ("creating buffer 1"); *buf null: allocated and stored with its element count
    // in bufsize ("creating buffer 2"); *buf too small: replaced ("creating buffer
    // 3"). Writes "using N blocks". Only out is locked; out may alias a or b.
    static long multiply(matrix* a, matrix* b, matrix* out, double** buf, int& bufsize);
    // this = product of the list, left to right. Returns -1 for fewer than two.
    long multiply(std::vector<matrix*>& list);

    // Gauss-Jordan step: divides the first width entries of row r by rows[r][c],
    // then subtracts row r times rows[j][c] from every other row j < n.
    static long pivot(double** rows, int r, int c, int n, int width);

    // Callers hold this matrix's lock.
    long zero_nolock();
    long init_nolock(int r, int c);
    long init_nolock(const double* src, int r, int c);
    long init_nolock(const double* const* rows, int r, int c);
    long init_nolock(const double* src, int n);
    long initminor_nolock(matrix& m, int r, int c);
    long transpose_nolock(matrix& out) const;  // resizes out through out's init
    double determinant_nolock();

private:
    long elements() const;
    void release();
};

// Euclidean distance between the column vectors a and b over the rows of a.
double point_dis(matrix& a, matrix& b);

// Each row as every element followed by " ", then "\n".
std::ostream& operator<<(std::ostream& s, const matrix& m);

#endif
