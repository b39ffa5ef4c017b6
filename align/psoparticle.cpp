/*
 * Compares particles by squared speed, so no square root is needed.
 */
#include "psoparticle.h"

bool particle_cmp(psoparticle a, psoparticle b)
{
    return a.vx * a.vx + a.vy * a.vy < b.vx * b.vx + b.vy * b.vy;
}
