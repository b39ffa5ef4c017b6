/*
 * Small value type for complex arithmetic: the operators return new numbers, while assignment and
 * Set change the object in place.
 */
#ifndef COMPLEX_H
#define COMPLEX_H

#include <cmath>

// A complex number: real part, then imaginary part.
class Complex {
public:
    double re;
    double im;

    Complex() : re(0.0), im(0.0) {}
    Complex(double r, double i) : re(r), im(i) {}

    Complex& operator=(const Complex& c) = default;
    Complex& operator=(double v)
    {
        re = v;
        im = 0.0;
        return *this;
    }
    Complex operator+(const Complex& c) const { return Complex(re + c.re, im + c.im); }
    Complex operator-(const Complex& c) const { return Complex(re - c.re, im - c.im); }
    // For example, (1 + 2i) * (3 + 4i) gives 3 - 8 = -5 and 4 + 6 = 10.
    Complex operator*(const Complex& c) const
    {
        return Complex(re * c.re - im * c.im, re * c.im + im * c.re);
    }
    Complex operator*(double v) const { return Complex(re * v, im * v); }
    // Equal when both parts differ by at most 1e-14.
    bool operator==(const Complex& c) const
    {
        return std::fabs(re - c.re) <= 1e-14 && std::fabs(im - c.im) <= 1e-14;
    }
    void Set(double r, double i)
    {
        re = r;
        im = i;
    }
    // Makes the unit-length number at this angle in radians. This differs from assigning a double,
    // which sets the real part: Set(0.0) gives 1 + 0i, but = 0.0 gives 0 + 0i.
    void Set(double angle)
    {
        re = std::cos(angle);
        im = std::sin(angle);
    }
    double Real() const { return re; }
    double Imaginary() const { return im; }
    double abs() const { return std::sqrt(re * re + im * im); }
};

#endif
