#ifndef PSOPARTICLE_H
#define PSOPARTICLE_H

// One particle of the swarm. The same record serves as a slice-pair best (only the
// best fields are used) and as a cluster record, where the fields mean:
//     x, y           centre row and column
//     vx, vy         mean squared row / column distance of the members from the
//                    centre (eight-thread search; 0 in the single-threaded one)
//     score          number of members, a whole number held as a double
//     bestx, besty,  position and score of the best member
//     bestscore
//     cluster        the record's own index
//
// A particle's position is continuous; it is scored at a whole-pixel shift derived
// from it. A shift (x, y) compares row r, column c of the first slice with row
// r - x, column c - y of the second.
struct psoparticle {
    double x = 0.0;          // shift in rows
    double y = 0.0;          // shift in columns
    double vx = 0.0;         // velocity in rows
    double vy = 0.0;         // velocity in columns
    double score = 0.0;      // score at the current position
    double bestx = 0.0;      // personal best row
    double besty = 0.0;      // personal best column
    double bestscore = 0.0;  // personal best score
    int cluster = 0;         // index of its cluster
    int slice = 0;           // its slice pair
    int index = 0;           // its index in the slice's array at placement
    int computed = 0;        // eight-thread search: 1 when scored afresh this iteration
    int pid = 0;             // particle id, filled only when read back from a tracker
};

// True when a moves slower than b (smaller squared speed vx^2 + vy^2).
bool particle_cmp(psoparticle a, psoparticle b);

#endif
