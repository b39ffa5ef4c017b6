#ifndef FFTWPLAN_H
#define FFTWPLAN_H

// FFTW 3 plans and buffers shared by everything in the library that transforms.
//
// FFTW's planner is not thread-safe (executing a plan is, also with new arrays
// through fftw_execute_dft_r2c / _c2r): every plan in the library is made and
// destroyed under one lock, since several threads may transform at once.

#include <fftw3.h>

#include <cstddef>
#include <mutex>

// The library's one planner lock.
std::mutex& fftw_planner_lock();

// Plans (FFTW_ESTIMATE, so the arrays are not touched) and destroys under the lock.
fftw_plan fftw_plan_forward(int rows, int cols, double* in, fftw_complex* out);
fftw_plan fftw_plan_inverse(int rows, int cols, fftw_complex* in, double* out);
void fftw_plan_destroy(fftw_plan p);

// A buffer of n T from fftw_malloc (aligned as FFTW's new-array execution needs),
// freed on scope exit. Owns its memory; not copyable.
template <typename T>
class fftw_buffer {
public:
    explicit fftw_buffer(size_t n) : p_(static_cast<T*>(fftw_malloc(sizeof(T) * (n > 0 ? n : 1)))) {}
    ~fftw_buffer() { fftw_free(p_); }
    fftw_buffer(const fftw_buffer&) = delete;
    fftw_buffer& operator=(const fftw_buffer&) = delete;
    T* get() const { return p_; }

private:
    T* p_;
};

#endif
