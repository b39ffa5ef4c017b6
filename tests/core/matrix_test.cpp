/*
 * Checks the matrix class against hand-worked values and plain reference loops, and pins down what
 * it does with empty, non-square, NaN and aliased operands. Most tests build operands with make,
 * run one operation and compare shape and row-order elements through expect_elements. Public
 * members such as data, det and detvalid are read directly to see buffer reuse and determinant
 * caching, which results alone would not show. Locks are probed after failed factorisations and
 * after two threads have used the same matrices in opposite roles. Progress messages printed by
 * the buffered product are part of the expected behaviour.
 */
#include "matrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "matrix_fixture.h"
#include "stdout_death.h"

namespace {

// The shape is asserted first, so a wrong size returns before data is indexed. An ASSERT leaves
// only this helper, and the calling test goes on. With tol 0 the elements must be exactly equal,
// otherwise each may differ by up to tol.
void expect_elements(const matrix& m, int r, int c, std::initializer_list<double> v, double tol = 0)
{
    ASSERT_EQ(m.rows(), r);
    ASSERT_EQ(m.cols(), c);
    int i = 0;
    for (double x : v) {
        if (tol == 0)
            EXPECT_EQ(m.data[i], x) << "element " << i;
        else
            EXPECT_NEAR(m.data[i], x, tol) << "element " << i;
        i++;
    }
}

bool lock_is_free(const matrix& m)
{
    // trylock returns at once when the mutex is held, so a lock left behind shows up as a failed
    // check instead of a hanging test.
    if (pthread_mutex_trylock(&m.lock) != 0)
        return false;
    pthread_mutex_unlock(&m.lock);
    return true;
}

// Cofactor expansion along row 0: the plain definition the LU determinant must match.
double cofactor_det(const std::vector<double>& a, int n)
{
    // The recursion ends here, so n must be at least 1.
    if (n == 1)
        return a[0];
    double s = 0;
    for (int j = 0; j < n; j++) {
        // Dropping row 0 and column j leaves the minor in row order: for n = 3 and j = 1 it keeps
        // elements 3, 5, 6 and 8.
        std::vector<double> minor;
        for (int r = 1; r < n; r++)
            for (int c = 0; c < n; c++)
                if (c != j)
                    minor.push_back(a[r * n + c]);
        // Signs alternate along row 0, starting with plus. The work grows like n!, which keeps
        // this reference to small matrices.
        s += ((j % 2) ? -1.0 : 1.0) * a[j] * cofactor_det(minor, n - 1);
    }
    return s;
}

}  // namespace

TEST(MatrixDeterminant, SmallShapesAndHandWorkedCases)
{
    matrix empty;
    EXPECT_EQ(empty.determinant(), 0);

    matrix one = make(1, 1, {7.5});
    EXPECT_EQ(one.determinant(), 7.5);
    EXPECT_EQ(one.detvalid, 1);

    // The 2 x 2 rule is applied directly and never cached.
    matrix two = make(2, 2, {1, 2, 3, 4});
    EXPECT_EQ(two.determinant(), -2);
    EXPECT_EQ(two.detvalid, 0);

    struct Case {
        // The lists refer to arrays that live as long as cases, so a Case must not be copied out
        // of this scope.
        std::initializer_list<double> v;
        double det;
    } cases[] = {
        {{4, 12, -16, 12, 37, -43, -16, -43, 98}, 36},  // (2 * 1 * 3)^2 from its Cholesky factor
        {{0, 1, 2, 1, 0, 3, 4, -3, 8}, -2},             // zero leading entry: needs a row exchange
        {{1, 2, 3, 2, 4, 6, 1, 0, 1}, 0},               // two proportional rows
        {{2, 0, 0, 0, 3, 0, 0, 0, 0.5}, 3},
    };
    for (const Case& c : cases) {
        matrix m = make(3, 3, c.v);
        EXPECT_NEAR(m.determinant(), c.det, 1e-12);
        EXPECT_EQ(m.detvalid, 1);
    }

    // NaN loses every greater-than comparison, so a pivot search could take its column for zero
    // and answer 0; NaN has to come through.
    matrix withnan = make(3, 3, {1, 0, 0, 0, std::nan(""), 0, 0, 0, 1});
    EXPECT_TRUE(std::isnan(withnan.determinant()));
}

TEST(MatrixDeterminant, MatchesCofactorExpansion)
{
    srandom(7);
    for (int n = 3; n <= 7; n++)
        for (int rep = 0; rep < 5; rep++) {
            matrix m(n, n);
            std::vector<double> a(n * n);
            // Both copies get the same values, from -10 to 10 in steps of 0.01.
            for (int i = 0; i < n * n; i++)
                a[i] = m.data[i] = static_cast<double>(random() % 2001 - 1000) / 100.0;
            const double ref = cofactor_det(a, n);
            // The tolerance is relative for determinants above 1 in size and absolute below that.
            EXPECT_NEAR(m.determinant(), ref, 1e-9 * std::max(1.0, std::fabs(ref))) << n;
        }
}

TEST(MatrixDeterminant, ChangingAnElementInvalidatesTheCache)
{
    matrix m = make(3, 3, {2, 0, 0, 0, 3, 0, 0, 0, 4});
    EXPECT_EQ(m.determinant(), 24);
    // The value comes first, then row and column: 5 replaces the 2, giving 5 * 3 * 4 = 60.
    m.set(5, 0, 0);
    EXPECT_EQ(m.detvalid, 0);
    EXPECT_EQ(m.determinant(), 60);
    // Doubling a 3 x 3 matrix multiplies its determinant by 2^3, so 60 becomes 480 and the cached
    // 60 no longer holds.
    m.multiply(2);
    EXPECT_EQ(m.determinant(), 480);
}

TEST(MatrixCholesky, HandWorkedFactors)
{
    matrix a = make(3, 3, {4, 12, -16, 12, 37, -43, -16, -43, 98});
    matrix u;
    ASSERT_EQ(a.cholesky(u), 0);
    expect_elements(u, 3, 3, {2, 6, -8, 0, 1, 5, 0, 0, 3}, 1e-12);
    // Factorising also leaves the determinant cached in a: the squared product of the factor's
    // diagonal, (2 * 1 * 3)^2 = 36.
    EXPECT_EQ(a.detvalid, 1);
    EXPECT_NEAR(a.det, 36, 1e-12);
    // U^T U gives the matrix back.
    matrix back = u.transpose() * u;
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(back.data[i], a.data[i], 1e-12);

    // By hand: sqrt(4) = 2, then 2 / 2 = 1, then sqrt(3 - 1 * 1) = sqrt(2).
    matrix b = make(2, 2, {4, 2, 2, 3});
    ASSERT_EQ(b.cholesky(u), 0);
    expect_elements(u, 2, 2, {2, 1, 0, std::sqrt(2.0)}, 1e-15);

    // Factorising a matrix into itself.
    matrix c = make(2, 2, {4, 2, 2, 3});
    ASSERT_EQ(c.cholesky(c), 0);
    expect_elements(c, 2, 2, {2, 1, 0, std::sqrt(2.0)}, 1e-15);
}

TEST(MatrixCholesky, ReportsMatricesThatAreNotPositiveDefinite)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int n;
        std::initializer_list<double> v;
    } cases[] = {
        {"negative determinant", 2, {1, 2, 2, 1}},
        {"zero pivot in the last row", 2, {1, 1, 1, 1}},
        {"zero last diagonal", 3, {1, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"negative pivots, positive determinant", 3, {-1, 0, 0, 0, -1, 0, 0, 0, 1}},
        {"NaN off the diagonal", 2, {1, nan, nan, 1}},
        {"NaN on the diagonal", 2, {nan, 0, 0, 1}},
    };
    // The case with two negative pivots has determinant 1, so the determinant's sign alone cannot
    // settle the question. What out holds after a failure is not checked here, because later
    // failures may already have changed it.
    for (const Case& c : cases) {
        matrix a = make(c.n, c.n, c.v);
        matrix out = make(1, 1, {42});
        EXPECT_EQ(a.cholesky(out), -1) << c.what;
        // An early error return must release both locks, or the next operation on either matrix
        // would block.
        EXPECT_TRUE(lock_is_free(a)) << c.what;
        EXPECT_TRUE(lock_is_free(out)) << c.what;
    }
    // A negative determinant is found before out is touched.
    matrix a = make(2, 2, {1, 2, 2, 1});
    matrix out = make(1, 1, {42});
    ASSERT_EQ(a.cholesky(out), -1);
    expect_elements(out, 1, 1, {42});
    // A failed factorisation into itself leaves the matrix as it was.
    ASSERT_EQ(a.cholesky(a), -1);
    expect_elements(a, 2, 2, {1, 2, 2, 1});
}

TEST(MatrixTriangular, ReciprocalsKeepTheirOwnForm)
{
    // Only the diagonal is inverted and the 4 above it becomes 0; the true inverse would hold
    // -0.25 there.
    expect_elements(make(2, 2, {2, 4, 0, 8}).invertU(), 2, 2, {0.5, 0, 0, 0.125});
    // An element below the diagonal is negated and divided by its own row's diagonal: -4 / 8 =
    // -0.5, where the true inverse has -0.25.
    expect_elements(make(2, 2, {2, 0, 4, 8}).invertL(), 2, 2, {0.5, 0, -0.5, 0.125});
    // Off-diagonal products never enter: not the true inverse of the triangle.
    expect_elements(make(3, 3, {2, 0, 0, 4, 8, 0, 1, 2, 4}).invertL(), 3, 3,
                    {0.5, 0, 0, -0.5, 0.125, 0, -0.25, -0.5, 0.25});
    // invertU of a Cholesky factor: reciprocals of the diagonal, nothing else.
    matrix u = make(3, 3, {2, 6, -8, 0, 1, 5, 0, 0, 3});
    expect_elements(u.invertU(), 3, 3, {0.5, 0, 0, 0, 1, 0, 0, 0, 1.0 / 3});
}

TEST(MatrixTriangular, NonTriangularInputEndsTheProcess)
{
    // The 1 below the diagonal is what invertU refuses, and the matrix is printed before the
    // process ends.
    EXPECT_FATAL_STDOUT(make(2, 2, {2, 0, 1, 8}).invertU(), "invertL assert error\n2 0 \n1 8 \n\n"
                                                           "ERROR a 2 x 2 matrix to invert as a triangle is not triangular\n");
    EXPECT_FATAL_STDOUT(make(2, 2, {2, 1, 0, 8}).invertL(), "invertL assert error");
}

TEST(MatrixInvert, GaussJordanWithRowExchanges)
{
    matrix a = make(3, 3, {4, 12, -16, 12, 37, -43, -16, -43, 98});
    matrix inv = a.invert();
    matrix id = a * inv;
    // Elimination rounds, so the product is judged by isidentity's tolerance and not by exact
    // equality.
    EXPECT_TRUE(id.isidentity());
    // A zero leading entry needs a row exchange.
    expect_elements(make(2, 2, {0, 1, 1, 0}).invert(), 2, 2, {0, 1, 1, 0});
    matrix p = make(3, 3, {0, 1, 2, 1, 0, 3, 4, -3, 8});
    EXPECT_TRUE((p * p.invert()).isidentity());
}

TEST(MatrixProduct, BlockedPathMatchesThePlainLoopExactly)
{
    srandom(11);
    // Right operands of 99 elements take the plain loop, 100 and more the blocked one.
    struct Shape {
        int r, inner, c;
    } shapes[] = {{3, 9, 11}, {3, 10, 10}, {5, 20, 30}, {4, 200, 1000}};
    for (const Shape& s : shapes) {
        matrix a, b;
        a.initrand(s.r, s.inner);
        b.initrand(s.inner, s.c);
        // initrand gives whole numbers, whose products and short sums can be exact in any order.
        // Scaling them to fractions makes rounding depend on the order of addition, so the exact
        // comparison below means something.
        a.divide(1e6);
        b.divide(1e6);
        matrix p = a * b;
        ASSERT_EQ(p.rows(), s.r);
        ASSERT_EQ(p.cols(), s.c);
        for (int i = 0; i < s.r; i++)
            for (int j = 0; j < s.c; j++) {
                double ref = 0;
                // Terms are added with k rising; the blocked path must add in this same order to
                // agree to the last bit.
                for (int k = 0; k < s.inner; k++)
                    ref += a.data[i * s.inner + k] * b.data[k * s.c + j];
                ASSERT_EQ(p.data[i * s.c + j], ref) << s.inner << "x" << s.c;
            }
    }
}

TEST(MatrixProduct, ReusableBufferMessagesAndBlocks)
{
    matrix a, b, small, out;
    a.initrand(2, 200);
    b.initrand(200, 1000);
    small.initrand(200, 100);
    double* buf = nullptr;
    int size = 0;
    // The caller keeps buf and size between calls. With buf still null a buffer is made, and size
    // then counts its doubles, 200 * 100 = 20000, not bytes.
    EXPECT_EQ(captured_stdout([&] { matrix::multiply(&a, &small, &out, &buf, size); }),
              "creating buffer 2\nusing 1 blocks\n");
    EXPECT_EQ(size, 20000);
    EXPECT_EQ(captured_stdout([&] { matrix::multiply(&a, &small, &out, &buf, size); }), "using 1 blocks\n");
    // 200 x 1000 doubles: 12 blocks of 84 columns.
    EXPECT_EQ(captured_stdout([&] { matrix::multiply(&a, &b, &out, &buf, size); }),
              "creating buffer 3\nusing 12 blocks\n");
    EXPECT_EQ(size, 200000);
    matrix ref = a * b;
    ASSERT_EQ(out.rows(), 2);
    ASSERT_EQ(out.cols(), 1000);
    EXPECT_EQ(0, std::memcmp(out.data, ref.data, sizeof(double) * 2000));
    // Without a place to keep the buffer, each call makes its own, even though size is already
    // large enough.
    EXPECT_EQ(captured_stdout([&] { matrix::multiply(&a, &small, &out, nullptr, size); }),
              "creating buffer 1\nusing 1 blocks\n");
    // The buffer belongs to the caller, who frees it as an array.
    delete[] buf;
}

TEST(MatrixProduct, ListProductAndAliasedOperands)
{
    matrix a = make(2, 2, {1, 2, 3, 4}), b = make(2, 3, {1, 0, 2, 0, 1, 1}), c = make(3, 1, {1, 2, 3});
    matrix r;
    std::vector<matrix*> list{&a, &b, &c};
    std::string said = captured_stdout([&] { EXPECT_EQ(r.multiply(list), 0); });
    // The second product reuses the buffer the first one made.
    EXPECT_EQ(said, "creating buffer 2\nusing 1 blocks\nusing 1 blocks\n");
    // b x c is (7, 5), so the elements are 17 and 41.
    expect_elements(r, 2, 1, {1 * 7 + 2 * 5, 3 * 7 + 4 * 5});
    std::vector<matrix*> one{&a};
    // A list of one matrix is refused, as there is nothing to multiply.
    EXPECT_EQ(r.multiply(one), -1);

    // out aliasing an operand: a = a x a.
    int unused = 0;
    captured_stdout([&] { matrix::multiply(&a, &a, &a, nullptr, unused); });
    expect_elements(a, 2, 2, {7, 10, 15, 22});
    // this inside the list.
    matrix s = make(2, 2, {1, 1, 0, 1});
    // The result must not overwrite s between the two products: squaring s in place and
    // multiplying by it again would give the fourth power, with 4 in the corner instead of 3.
    std::vector<matrix*> self{&s, &s, &s};
    captured_stdout([&] { s.multiply(self); });
    expect_elements(s, 2, 2, {1, 3, 0, 1});
}

TEST(MatrixProduct, TransposeProducts)
{
    matrix a = make(2, 3, {1, 2, 3, 4, 5, 6});
    matrix b = make(4, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1});
    matrix t = a;
    // This becomes this x b^T. The first three rows of b pick out single columns of a, and its row
    // of ones gives the row sums 6 and 15.
    t.transposemult(b);
    expect_elements(t, 2, 4, {1, 2, 3, 6, 4, 5, 6, 15});
    matrix u;
    u.transposemult(a, b);
    expect_elements(u, 2, 4, {1, 2, 3, 6, 4, 5, 6, 15});
    // a x a^T into a itself, and with this as the only operand.
    matrix g = a;
    g.transposemult(g, g);
    expect_elements(g, 2, 2, {14, 32, 32, 77});
    matrix h = a;
    h.transposemult(h);
    expect_elements(h, 2, 2, {14, 32, 32, 77});

    matrix tr;
    a.transpose(tr);
    expect_elements(tr, 3, 2, {1, 4, 2, 5, 3, 6});
    // Transposing in place changes the shape as well, from 2 x 3 to 3 x 2.
    a.transpose(a);
    expect_elements(a, 3, 2, {1, 4, 2, 5, 3, 6});
}

TEST(MatrixArithmetic, ElementWiseAndAliasedForms)
{
    matrix a = make(2, 2, {1, 2, 3, 4}), b = make(2, 2, {4, 3, 2, 1});
    expect_elements(a + b, 2, 2, {5, 5, 5, 5});
    expect_elements(a - b, 2, 2, {-3, -1, 1, 3});
    expect_elements(a * 2.0, 2, 2, {2, 4, 6, 8});
    expect_elements(a / 2.0, 2, 2, {0.5, 1, 1.5, 2});

    matrix v = make(2, 1, {1, 2});
    matrix s = make(2, 2, {0, 0, 0, 0});
    // The first call adds v x v^T = {1, 2, 2, 4} and the second adds half of it again.
    s.addtranspose(v);
    s.addtransposemult(v, 0.5);
    expect_elements(s, 2, 2, {1.5, 3, 3, 6});

    matrix x = a;
    x.add(x);
    expect_elements(x, 2, 2, {2, 4, 6, 8});
    x.addmult(x, 0.5);
    expect_elements(x, 2, 2, {3, 6, 9, 12});
    // v(k) of the matrix itself is read before it changes.
    matrix y = a;
    // The vector is y's first two elements in row order, (1, 2). If the updated y(0) = 2 were
    // used, the next element would grow by 4 instead of 2.
    y.addtranspose(y);
    expect_elements(y, 2, 2, {2, 4, 5, 8});
    matrix z = a;
    z.addtransposemult(z, 2);
    expect_elements(z, 2, 2, {3, 6, 7, 12});

    matrix m = make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    matrix minor;
    // Row 1 and column 0 are left out; the second call does the same in place for row 0 and column
    // 2.
    minor.initminor(m, 1, 0);
    expect_elements(minor, 2, 2, {2, 3, 8, 9});
    m.initminor(m, 0, 2);
    expect_elements(m, 2, 2, {4, 5, 7, 8});
    matrix w = make(2, 1, {4, 6});
    EXPECT_DOUBLE_EQ(point_dis(v, w), 5);
}

TEST(MatrixSummaries, Table)
{
    matrix a = make(2, 2, {-1, 2, 3, 4});
    EXPECT_EQ(a.sum(), 10);
    EXPECT_EQ(a.diagsum(), 3);
    EXPECT_DOUBLE_EQ(make(2, 2, {std::exp(1.0), 9, 9, std::exp(2.0)}).logdiagsum(), 3);
    // The two diagonal sums answer 0 for a matrix that is not square, while maxdiag below still
    // uses the diagonal elements that exist.
    EXPECT_EQ(make(2, 3, {1, 2, 3, 4, 5, 6}).logdiagsum(), 0);
    EXPECT_EQ(make(2, 3, {1, 2, 3, 4, 5, 6}).diagsum(), 0);
    EXPECT_EQ(make(3, 3, {1, 0, 0, 0, 7, 0, 0, 0, 3}).maxdiag(), 7);
    EXPECT_EQ(make(1, 3, {5, 9, 9}).maxdiag(), 5);
    EXPECT_EQ(matrix().maxdiag(), 0);
    EXPECT_EQ(matrix().sum(), 0);
    EXPECT_EQ(matrix().diagsum(), 0);

    // An error of 1e-9 passes and one of 2e-8 does not, on the diagonal as the next line shows. An
    // empty matrix counts as an identity.
    EXPECT_EQ(make(2, 2, {1, 1e-9, 0, 1 + 1e-9}).isidentity(), 1);
    EXPECT_EQ(make(2, 2, {1, 0, 0, 1.00000002}).isidentity(), 0);
    EXPECT_EQ(make(2, 3, {1, 0, 0, 0, 1, 0}).isidentity(), 0);
    EXPECT_EQ(matrix().isidentity(), 1);

    EXPECT_EQ(a.notgood(), 0);
    EXPECT_EQ(make(1, 2, {1, std::numeric_limits<double>::infinity()}).notgood(), 1);
    EXPECT_EQ(make(1, 2, {std::nan(""), 1}).notgood(), 1);

    std::ostringstream os;
    os << make(2, 2, {1, 2.5, 3, 4});
    EXPECT_EQ(os.str(), "1 2.5 \n3 4 \n");
}

TEST(MatrixSizing, IdentityDiagResizeAndRandom)
{
    matrix id;
    id.initidentity(3.0, 2);
    expect_elements(id, 2, 2, {3, 0, 0, 3});
    matrix wide(2, 5), out;
    // The size comes from the columns: a 2 x 5 matrix gives a 5 x 5 identity.
    wide.diag(out);
    EXPECT_EQ(out.rows(), 5);
    EXPECT_TRUE(out.isidentity());

    // The buffer is kept when large enough; the contents are not cleared.
    matrix m = make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    double* before = m.data;
    m.init(2, 2);
    EXPECT_EQ(m.data, before);
    expect_elements(m, 2, 2, {1, 2, 3, 4});
    // Sixteen elements need more room than nine; only the shape is checked, since the new contents
    // are not promised.
    m.init(4, 4);
    EXPECT_EQ(m.rows(), 4);

    matrix copy = make(2, 1, {1, 2});
    copy = matrix();
    // Rows of -1 with null data is the empty state, and assignment carries it over.
    EXPECT_EQ(copy.rows(), -1);
    EXPECT_EQ(copy.data, nullptr);
    double rows0[] = {1, 2}, rows1[] = {3, 4};
    double* rows[] = {rows0, rows1};
    matrix fromrows;
    fromrows.init(rows, 2, 2);
    expect_elements(fromrows, 2, 2, {1, 2, 3, 4});
    // The cast selects the flat-array overload over the one taking row pointers. A null source
    // gives the empty state whatever size is asked for.
    fromrows.init(static_cast<const double*>(nullptr), 2, 2);
    EXPECT_EQ(fromrows.rows(), -1);

    srandom(3);
    // Replaying the seed shows that initrand draws one random() per element in row order and
    // divides by 100 as integers, dropping the remainder.
    const long r0 = random(), r1 = random();
    srandom(3);
    matrix rnd;
    rnd.initrand(1, 2);
    expect_elements(rnd, 1, 2, {static_cast<double>(r0 / 100), static_cast<double>(r1 / 100)});
}

TEST(MatrixSerialize, HandWrittenBytesAndRoundTrip)
{
    // 2 x 3: int32 ncols = 3, int32 nrows = 2, then six doubles row-major.
    char blob[56];
    const int32_t c = 3, r = 2;
    const double v[6] = {1.5, -2, 3, 4, 5, 6.25};
    // memcpy writes the header in the machine's own byte order, and columns come before rows.
    std::memcpy(blob, &c, 4);
    std::memcpy(blob + 4, &r, 4);
    std::memcpy(blob + 8, v, 48);

    matrix m = make(2, 3, {1.5, -2, 3, 4, 5, 6.25});
    char* out = nullptr;
    int size = 0;
    m.serialize(&out, size);
    ASSERT_EQ(size, 56);
    EXPECT_EQ(0, std::memcmp(out, blob, 56));
    // serialize hands over a new array that the caller must delete.
    delete[] out;

    matrix back = make(1, 1, {9});
    ASSERT_EQ(back.deserialize(blob, 56), 0);
    expect_elements(back, 2, 3, {1.5, -2, 3, 4, 5, 6.25});
    // Loaded elements make any earlier determinant stale, so the cache must be off.
    EXPECT_EQ(back.detvalid, 0);

    // An empty matrix is the header alone.
    matrix empty;
    empty.serialize(&out, size);
    ASSERT_EQ(size, 8);
    int32_t hdr[2];
    std::memcpy(hdr, out, 8);
    EXPECT_EQ(hdr[0], -1);
    EXPECT_EQ(hdr[1], -1);
    // -1 x -1 is the one negative shape accepted here, since it stands for the empty matrix; the
    // next test has -3 refused.
    ASSERT_EQ(back.deserialize(out, size), 0);
    EXPECT_EQ(back.data, nullptr);
    delete[] out;
}

TEST(MatrixSerialize, ShortOrInvalidBlobsAreRefused)
{
    char blob[56] = {};
    // 2^30 * 2^30 is 2^60 elements, which is 0 in 32-bit arithmetic, and at 8 bytes each overflows
    // a signed 64-bit size. The length check must not be fooled by either.
    const int32_t good[2] = {3, 2}, negative[2] = {-3, 2}, huge[2] = {1 << 30, 1 << 30};
    std::memcpy(blob, good, 8);
    matrix m = make(1, 1, {9});
    EXPECT_EQ(m.deserialize(nullptr, 0), -1);
    EXPECT_EQ(m.deserialize(blob, 0), -1);
    EXPECT_EQ(m.deserialize(blob, 7), -1);
    // 55 is one byte short of the 8-byte header plus six doubles.
    EXPECT_EQ(m.deserialize(blob, 55), -1);
    std::memcpy(blob, negative, 8);
    EXPECT_EQ(m.deserialize(blob, 56), -1);
    std::memcpy(blob, huge, 8);
    EXPECT_EQ(m.deserialize(blob, 56), -1);
    // After all the refusals m still holds its old shape and element.
    expect_elements(m, 1, 1, {9});
}

TEST(MatrixLocking, OppositeOrdersFromTwoThreadsDoNotDeadlock)
{
    matrix a = make(2, 2, {1, 0, 0, 1}), b = make(2, 2, {0, 0, 0, 0}), c = make(2, 2, {1, 0, 0, 1});
    std::atomic<int> done{0};
    // The threads pass a and b in opposite roles, so locking in argument order could leave each
    // holding one matrix and waiting for the other. Every matrix is 2 x 2, so shapes fit however
    // the calls interleave; the elements depend on timing and are not checked.
    auto work = [&](matrix& x, matrix& y) {
        for (int i = 0; i < 20000; i++) {
            x.addmult(y, 0.0);
            y.transposemult(x, c);
            x.transpose(y);
            matrix s = x + y;
        }
        done++;
    };
    std::thread t1(work, std::ref(a), std::ref(b));
    std::thread t2(work, std::ref(b), std::ref(a));
    // A deadlock would show as a join that never returns.
    t1.join();
    t2.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_TRUE(lock_is_free(a) && lock_is_free(b) && lock_is_free(c));
}
