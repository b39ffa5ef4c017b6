#ifndef ALIGN_FIXTURE_H
#define ALIGN_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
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

// A table key of little-endian int32 words: {slice, channel, row, column} for the
// raw tiles, {aid, slice, channel} for set images.
inline std::string le32_key(std::initializer_list<int> words)
{
    std::string out;
    for (int w : words)
        for (int b = 0; b < 4; b++)
            out.push_back(static_cast<char>((static_cast<unsigned>(w) >> (8 * b)) & 0xff));
    return out;
}

// Overwrites every byte of a stored image record after its 12-byte head, so that
// the record keeps its size but no longer decodes.
inline void spoil_record_body(Db* file, const std::string& key)
{
    Dbt k(const_cast<char*>(key.data()), static_cast<u_int32_t>(key.size()));
    k.set_ulen(k.get_size());
    k.set_flags(DB_DBT_USERMEM);
    Dbt d;
    d.set_flags(DB_DBT_MALLOC);
    ASSERT_EQ(file->get(nullptr, &k, &d, 0), 0);
    std::string record(static_cast<char*>(d.get_data()), d.get_size());
    free(d.get_data());
    for (size_t i = 12; i < record.size(); i++) record[i] = 'x';
    Dbt spoilt(&record[0], static_cast<u_int32_t>(record.size()));
    ASSERT_EQ(file->put(nullptr, &k, &spoilt, 0), 0);
}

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
