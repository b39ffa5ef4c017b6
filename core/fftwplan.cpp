/*
 * Serialises the making and destroying of 2-D real transform plans; executing them takes no lock.
 */
#include "fftwplan.h"

std::mutex& fftw_planner_lock()
{
    // Constructed on first call, so even static initialisers can plan.
    static std::mutex m;
    return m;
}

fftw_plan fftw_plan_forward(int rows, int cols, double* in, fftw_complex* out)
{
    std::lock_guard<std::mutex> lock(fftw_planner_lock());
    return fftw_plan_dft_r2c_2d(rows, cols, in, out, FFTW_ESTIMATE);
}

fftw_plan fftw_plan_inverse(int rows, int cols, fftw_complex* in, double* out)
{
    std::lock_guard<std::mutex> lock(fftw_planner_lock());
    // Executing this plan overwrites its input and leaves results unnormalised: a forward-inverse
    // round trip scales by rows * cols.
    return fftw_plan_dft_c2r_2d(rows, cols, in, out, FFTW_ESTIMATE);
}

void fftw_plan_destroy(fftw_plan p)
{
    std::lock_guard<std::mutex> lock(fftw_planner_lock());
    fftw_destroy_plan(p);
}
