#ifndef ALIGN_FIXTURE_H
#define ALIGN_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "alignimage.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "stdout_death.h"
#include "tempdir.h"
#include "transformation.h"

// A translation with its score (and spreads).
inline transformation at(double x, double y, double score = 0.0, double varx = 0.0,
                         double vary = 0.0)
{
    transformation t;
    t.x = x;
    t.y = y;
    t.score = score;
    t.varx = varx;
    t.vary = vary;
    return t;
}

// An open environment in a fresh directory with the raw tile table and the
// aligned-set tables, and that directory as the working directory (the assembly
// writes its pictures there) until the object goes.
struct alnenv {
    tempdir dir;
    std::string oldcwd;
    bdbenv env;
    dbimage raw;
    dbalnimage aln;

    explicit alnenv(unsigned int openflags = 2833)
    {
        char buf[4096];
        oldcwd = getcwd(buf, sizeof buf) ? buf : ".";
        stdout_capture quiet;
        env.openflags = openflags;
        env.open(dir.path());
        raw.init(env.envptr());
        aln.init(env.envptr());
        env.adddb(&raw);
        env.adddb(&aln);
        if (chdir(dir.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir.path();
    }
    ~alnenv()
    {
        if (chdir(oldcwd.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldcwd;
        stdout_capture quiet;
        aln.close();
        raw.close();
        env.close();
    }
    std::string file(const std::string& name) const { return dir.file(name); }
};

// Adds a set of aid, h x w, with members to level of a by hand, creating the
// level's image set when it is missing. a owns the set.
inline alignimage::alignedset* addset(alignimage& a, int level, int aid, int h, int w,
                                      std::vector<alignimage::tileinfo> members)
{
    while (static_cast<int>(a.levels.size()) <= level) a.levels.push_back(nullptr);
    if (!a.levels[level]) {
        a.levels[level] = new alignimage::imageset;
        a.levels[level]->level = level;
    }
    alignimage::alignedset* s = new alignimage::alignedset;
    s->aid = aid;
    s->height = h;
    s->width = w;
    for (const auto& m : members) s->addmember(m);
    a.levels[level]->sets[aid] = s;
    return s;
}

#endif
