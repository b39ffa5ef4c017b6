// set-graph-join: turns an offsets XML whose tiles are aligned sets, named by one id
// each, into the sets of level 1.
//
// For every ordered pair of sets at most one reliable translation is kept as an edge;
// the graph is printed as Graphviz text and handed to the set assembly, which merges,
// blends and links the sets of level 1. Every id is checked against the aligned-set
// tables before anything is written.

#include <expat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "alignimage.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "fatal.h"
#include "frame.h"
#include "stringutil.h"
#include "tile.h"

namespace {

// One transform element: the translation of tileb against tilea, in pixels.
struct alntrans {
    int tilea = 0;  // set id
    int tileb = 0;
    double score = 0;
    int x = 0;  // row translation
    int y = 0;  // column translation
};

// Parser state of one offsets XML.
struct xmldata {
    std::vector<int> ids;               // every set id met, once, in order of first appearance
    std::vector<alntrans> transforms;   // in document order
    std::vector<std::string> texts;     // text of each open element, innermost last
    std::vector<std::string> names;     // names of the open elements, innermost last
    alntrans current;
    // Content the parser accepts but the join cannot use stops the parse with this text.
    XML_Parser parser = nullptr;
    std::string error;
};

void stop_parse(xmldata* d, const std::string& why)
{
    if (d->error.empty()) d->error = why;
    XML_StopParser(d->parser, XML_FALSE);
}

// Records a set id the first time it is met.
void addtile(xmldata* d, int id)
{
    for (int known : d->ids)
        if (known == id) return;
    d->ids.push_back(id);
}

void XMLCALL xmlstart_handle(void* userdata, const XML_Char* el, const XML_Char** attr)
{
    xmldata* d = static_cast<xmldata*>(userdata);
    d->texts.emplace_back();
    d->names.emplace_back(el);
    std::string name(el);
    if (name == "alignment") {
        d->current.tilea = -1;
        d->current.tileb = -1;
    } else if (name == "transform") {
        for (int i = 0; attr[i]; i += 2) {
            std::string a(attr[i]);
            if (a == "x")
                d->current.x = int(strtol(attr[i + 1], nullptr, 10));
            else if (a == "y")
                d->current.y = int(strtol(attr[i + 1], nullptr, 10));
        }
    }
}

void XMLCALL xmldata_handle(void* userdata, const XML_Char* s, int len)
{
    xmldata* d = static_cast<xmldata*>(userdata);
    std::string chunk(s, size_t(len));
    stripstr(chunk);
    if (!d->texts.empty()) d->texts.back().append(chunk);
}

void XMLCALL xmlend_handle(void* userdata, const XML_Char* el)
{
    xmldata* d = static_cast<xmldata*>(userdata);
    std::string name(el);
    std::string text = d->texts.empty() ? std::string() : d->texts.back();
    if (name == "tilea" || name == "tileb") {
        std::vector<int> v;
        converttoint(text, v);
        if (v.empty()) {
            stop_parse(d, name + " needs a set id");
        } else {
            if (name == "tilea")
                d->current.tilea = v[0];
            else
                d->current.tileb = v[0];
            addtile(d, v[0]);
        }
    } else if (name == "transform") {
        d->current.score = strtod(text.c_str(), nullptr);
        d->transforms.push_back(d->current);
    }
    if (!d->texts.empty()) d->texts.pop_back();
    if (!d->names.empty()) d->names.pop_back();
}

// The candidates for the edge q -> p: every transform from q to p, in document order.
std::vector<alntrans> get_edges(const xmldata& d, int q, int p)
{
    std::vector<alntrans> out;
    for (const alntrans& t : d.transforms)
        if (t.tilea == q && t.tileb == p) out.push_back(t);
    return out;
}

// Mean and spread (population standard deviation) of the candidates' scores.
void calc_avg_sd(const std::vector<alntrans>& c, double& mean, double& sd)
{
    double n = double(c.size());
    double sum = 0;
    for (const alntrans& t : c) sum += t.score;
    mean = sum / n;
    double sq = 0;
    for (const alntrans& t : c) sq += (t.score - mean) * (t.score - mean);
    sd = std::sqrt(sq / n);
}

// Picks the accepted candidate: the best positive score, provided no other candidate
// comes within one spread of it. Returns 0 and sets out when one is accepted, -1
// otherwise.
int get_transform(const std::vector<alntrans>& c, alntrans& out)
{
    double mean = 0, sd = 0;
    calc_avg_sd(c, mean, sd);
    int best = -1;
    for (size_t i = 0; i < c.size(); i++)
        if (c[i].score > 0 && (best < 0 || c[i].score > c[size_t(best)].score)) best = int(i);
    int j = 0;
    if (best >= 0) {
        double threshold = c[size_t(best)].score - sd;
        for (const alntrans& t : c)
            if (t.score >= threshold) j++;
        if (j == 1) {
            out = c[size_t(best)];
            return 0;
        }
    }
    return -1;
}

// Tiles for every set id and edges for every ordered pair of sets with an accepted
// translation. The caller owns the tiles.
void createconnections(const xmldata& d, std::vector<tile*>& tiles,
                       std::vector<alignimage::setconn2>& edges, dbalnimage* sets)
{
    tiles.clear();
    edges.clear();
    std::map<int, int> index;
    for (int id : d.ids) {
        tile* t = new tile;
        t->init(id, sets);
        index[id] = int(tiles.size());
        tiles.push_back(t);
    }
    for (int q : d.ids) {
        for (int p : d.ids) {
            std::vector<alntrans> c = get_edges(d, q, p);
            if (c.empty()) continue;
            alntrans best;
            if (get_transform(c, best) != 0) continue;
            alignimage::setconn2 e;
            e.from = index[q];
            e.to = index[p];
            e.range.xmin = e.range.xmax = best.x;
            e.range.ymin = e.range.ymax = best.y;
            edges.push_back(e);
        }
    }
}

// Parses the offsets XML in path into d. A file that cannot be read ends the run with
// status 1; XML that is not well formed (or a tile without a set id) ends it with
// status -1 after the parse error on standard error.
void parsefile(const std::string& path, xmldata& d)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        std::cout << "ERROR can not open xml file " << path << "\n";
        fatal_exit(1);
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, xmlstart_handle, xmlend_handle);
    XML_SetCharacterDataHandler(parser, xmldata_handle);
    d.parser = parser;
    XML_SetUserData(parser, &d);
    char buf[1024];
    bool final = false;
    while (!final) {
        in.read(buf, sizeof buf);
        if (in.bad()) {
            std::cout << "ERROR reading xml file " << path << "\n";
            fatal_exit(1);
        }
        final = in.eof();
        if (XML_Parse(parser, buf, int(in.gcount()), final) == XML_STATUS_ERROR) {
            std::string what = d.error.empty() ? XML_ErrorString(XML_GetErrorCode(parser)) : d.error;
            fprintf(stderr, "Parse error at line %d:\n%s\n", int(XML_GetCurrentLineNumber(parser)),
                    what.c_str());
            fatal_exit(-1);
        }
    }
    in.close();
    XML_ParserFree(parser);
    d.parser = nullptr;
}

// Parses path and builds tiles and edges. Every id must name an aligned set of level
// 0, the level the new sets are built on (a set of another level would be read back
// as a member without tiles): any other id ends the run with status 1 before any
// tile exists or anything is written.
void readfile(const std::string& path, std::vector<tile*>& tiles,
              std::vector<alignimage::setconn2>& edges, dbalnimage* sets, xmldata& d)
{
    parsefile(path, d);
    std::vector<int> level0;
    sets->get_align_sets(0, level0);
    for (int id : d.ids) {
        if (sets->checkaid(id) != 1) {
            std::cout << "ERROR " << id << " in " << path << " is not an aligned set\n";
            fatal_exit(1);
        }
        if (std::find(level0.begin(), level0.end(), id) == level0.end()) {
            std::cout << "ERROR " << id << " in " << path << " is not a set of level 0\n";
            fatal_exit(1);
        }
    }
    createconnections(d, tiles, edges, sets);
}

void dotout(const xmldata& d, const std::vector<tile*>& tiles,
            const std::vector<alignimage::setconn2>& edges)
{
    std::cout << "digraph align{\nrankdir=LR\n";
    for (size_t i = 0; i < tiles.size(); i++)
        std::cout << "N" << i << " [shape=\"box\" label=\"" << d.ids[i] << "\"];\n";
    for (const auto& e : edges)
        std::cout << "N" << e.from << " -> N" << e.to << " [ label=\"" << e.range.xmin << " "
                  << e.range.ymin << "\"];\n";
    std::cout << "}\n";
}

// A level is built from the tiles without an incoming edge; with none there is
// nothing to build.
bool has_start(const std::vector<tile*>& tiles, const std::vector<alignimage::setconn2>& edges)
{
    std::vector<int> indegree(tiles.size(), 0);
    for (const auto& e : edges) indegree[size_t(e.to)]++;
    for (int n : indegree)
        if (n == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<std::string> xmlarg("x", "xml", "intput xml file", true, "", "xml file");
        cmd.add(dbarg);
        cmd.add(xmlarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage alnimages;
        open_database(env, dbarg.getValue(), {&images, &alnimages});

        alignimage aln;
        aln.init(&alnimages);
        std::vector<tile*> tiles;
        std::vector<alignimage::setconn2> edges;
        xmldata d;
        readfile(xmlarg.getValue(), tiles, edges, &alnimages, d);
        dotout(d, tiles, edges);

        int status = 0;
        if (tiles.empty()) {
            std::cout << "ERROR no set created: " << xmlarg.getValue() << " names no sets\n";
            status = 1;
        } else if (!has_start(tiles, edges)) {
            std::cout << "ERROR no set created: every set of " << xmlarg.getValue()
                      << " has an incoming edge\n";
            status = 1;
        } else {
            aln.mergesets(tiles, edges, 1);
        }

        for (tile* t : tiles) delete t;
        close_database(env, {&alnimages, &images});
        return status;
    });
}
