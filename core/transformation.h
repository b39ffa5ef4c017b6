#ifndef TRANSFORMATION_H
#define TRANSFORMATION_H

// One candidate translation with its score. Comparisons look at the score only and
// are reversed, so std::sort with operator< puts the highest score first.
class transformation {
public:
    double score;
    double x;     // row offset
    double y;     // column offset
    double varx;  // spread along x
    double vary;  // spread along y

    transformation() : score(0.0), x(0.0), y(0.0), varx(0.0), vary(0.0) {}
    transformation(const transformation&) = default;
    transformation& operator=(const transformation&) = default;
};

inline bool operator<(const transformation& a, const transformation& b) { return a.score > b.score; }
inline bool operator>(const transformation& a, const transformation& b) { return a.score < b.score; }
inline bool operator==(const transformation& a, const transformation& b) { return a.score == b.score; }

#endif
