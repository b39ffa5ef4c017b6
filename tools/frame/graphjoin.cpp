#include "graphjoin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

#include "fatal.h"
#include "frame.h"
#include "stringutil.h"

namespace {

// A set record names a raw tile by row * 32 + column, so a grid row can hold at most
// this many tiles before two tiles would share one stored name.
const int max_tiles_per_row = 32;

}  // namespace

graphjoin::graphjoin(kind k, dbimage* raw, dbalnimage* alnsets)
    : kind_(k), raw_(raw), alnsets_(alnsets)
{
}

void graphjoin::stop_parse(const std::string& why)
{
    if (d_.error.empty()) d_.error = why;
    XML_StopParser(d_.parser, XML_FALSE);
}

// Records a set id the first time it is met.
void graphjoin::addtile(int id)
{
    for (const nodekey& known : d_.places)
        if (known.first == id) return;
    d_.places.emplace_back(id, 0);
}

void XMLCALL graphjoin::xmlstart_handle(void* userdata, const XML_Char* el, const XML_Char** attr)
{
    graphjoin* j = static_cast<graphjoin*>(userdata);
    xmldata* d = &j->d_;
    d->texts.emplace_back();
    d->names.emplace_back(el);
    std::string name(el);
    if (name == "alignment") {
        // Every int of the two node names reads -1 until tilea and tileb set them.
        nodekey unset(-1, j->kind_ == grid ? -1 : 0);
        d->current.tilea = unset;
        d->current.tileb = unset;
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

void XMLCALL graphjoin::xmldata_handle(void* userdata, const XML_Char* s, int len)
{
    graphjoin* j = static_cast<graphjoin*>(userdata);
    xmldata* d = &j->d_;
    std::string chunk(s, size_t(len));
    // Set ids are trimmed chunk by chunk; grid text is kept as it is.
    if (j->kind_ == sets) stripstr(chunk);
    if (!d->texts.empty()) d->texts.back().append(chunk);
}

void XMLCALL graphjoin::xmlend_handle(void* userdata, const XML_Char* el)
{
    graphjoin* j = static_cast<graphjoin*>(userdata);
    xmldata* d = &j->d_;
    std::string name(el);
    std::string text = d->texts.empty() ? std::string() : d->texts.back();
    if (name == "rows" && j->kind_ == grid) {
        if (!d->places.empty()) {
            j->stop_parse("more than one rows element");
        } else {
            std::vector<std::string> tokens;
            size_t pos = 0;
            while (pos < text.size()) {
                size_t end = text.find(' ', pos);
                if (end == std::string::npos) end = text.size();
                if (end > pos) tokens.push_back(text.substr(pos, end - pos));
                pos = end + 1;
            }
            for (size_t k = 0; k < tokens.size(); k++) {
                long c = strtol(tokens[k].c_str(), nullptr, 10);
                if (c < 0 || c > max_tiles_per_row) {
                    j->stop_parse("row " + std::to_string(k) + " holds " + std::to_string(c) +
                                  " tiles, a row can hold 0 to " +
                                  std::to_string(max_tiles_per_row));
                    break;
                }
                for (int p = 0; p < c; p++) d->places.emplace_back(int(k), p);
            }
        }
    } else if (name == "tilea" || name == "tileb") {
        std::vector<int> v;
        converttoint(text, v);
        if (j->kind_ == grid) {
            if (v.size() < 2) {
                j->stop_parse(name + " needs a grid row and a place");
            } else if (name == "tilea") {
                d->current.tilea = {v[0], v[1]};
            } else {
                d->current.tileb = {v[0], v[1]};
            }
        } else {
            if (v.empty()) {
                j->stop_parse(name + " needs a set id");
            } else {
                if (name == "tilea")
                    d->current.tilea = {v[0], 0};
                else
                    d->current.tileb = {v[0], 0};
                j->addtile(v[0]);
            }
        }
    } else if (name == "transform") {
        d->current.score = strtod(text.c_str(), nullptr);
        d->transforms.push_back(d->current);
    }
    if (!d->texts.empty()) d->texts.pop_back();
    if (!d->names.empty()) d->names.pop_back();
}

// The candidates for the edge q -> p: transforms from q to p, in document order; on a
// grid only those that move to the next tile along a row.
std::vector<graphjoin::alntrans> graphjoin::get_edges(const nodekey& q, const nodekey& p) const
{
    std::vector<alntrans> out;
    for (const alntrans& t : d_.transforms) {
        if (t.tilea != q || t.tileb != p) continue;
        if (kind_ == grid && !(std::abs(t.x) <= 9 && t.y > 50)) continue;
        out.push_back(t);
    }
    return out;
}

// Mean and spread (population standard deviation) of the candidates' scores.
void graphjoin::calc_avg_sd(const std::vector<alntrans>& c, double& mean, double& sd)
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
// comes within the margin of it (a quarter spread plus one on a grid, one spread for
// sets). Returns 0 and sets out when one is accepted, -1 otherwise (on a grid after
// saying why).
int graphjoin::get_transform(const std::vector<alntrans>& c, alntrans& out) const
{
    double mean = 0, sd = 0;
    calc_avg_sd(c, mean, sd);
    int best = -1;
    for (size_t i = 0; i < c.size(); i++)
        if (c[i].score > 0 && (best < 0 || c[i].score > c[size_t(best)].score)) best = int(i);
    int j = 0;
    if (best >= 0) {
        double threshold = kind_ == grid ? c[size_t(best)].score - 0.25 * sd - 1
                                         : c[size_t(best)].score - sd;
        for (const alntrans& t : c)
            if (t.score >= threshold) j++;
        if (j == 1) {
            out = c[size_t(best)];
            return 0;
        }
        if (kind_ == grid) std::cout << "got " << j << " candidates\n";
    }
    if (kind_ == grid) std::cout << "ERROR no transforms\n";
    return -1;
}

// Tiles for every node and edges for every ordered pair of nodes with an accepted
// translation. The caller owns the tiles.
void graphjoin::createconnections(std::vector<tile*>& tiles,
                                  std::vector<alignimage::setconn2>& edges)
{
    tiles.clear();
    edges.clear();
    std::map<nodekey, int> index;
    for (const nodekey& place : d_.places) {
        tile* t = new tile;
        if (kind_ == grid)
            t->init(place.first, place.second, raw_);
        else
            t->init(place.first, alnsets_);
        index[place] = int(tiles.size());
        tiles.push_back(t);
    }
    for (const nodekey& q : d_.places) {
        for (const nodekey& p : d_.places) {
            std::vector<alntrans> c = get_edges(q, p);
            if (c.empty()) continue;
            alntrans best;
            if (get_transform(c, best) != 0) {
                refused_++;
                continue;
            }
            alignimage::setconn2 e;
            e.from = index[q];
            e.to = index[p];
            e.range.xmin = e.range.xmax = best.x;
            e.range.ymin = e.range.ymax = best.y;
            edges.push_back(e);
        }
    }
}

// Parses the offsets XML in path. A file that cannot be read ends the run with status
// 1; XML that is not well formed (or content the join cannot use) ends it with status
// -1 after the parse error on standard error.
void graphjoin::parsefile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        std::cout << "ERROR can not open xml file " << path << "\n";
        fatal_exit(1);
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, xmlstart_handle, xmlend_handle);
    XML_SetCharacterDataHandler(parser, xmldata_handle);
    d_.parser = parser;
    XML_SetUserData(parser, this);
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
            std::string what = d_.error.empty() ? XML_ErrorString(XML_GetErrorCode(parser)) : d_.error;
            fprintf(stderr, "Parse error at line %d:\n%s\n", int(XML_GetCurrentLineNumber(parser)),
                    what.c_str());
            fatal_exit(-1);
        }
    }
    in.close();
    XML_ParserFree(parser);
    d_.parser = nullptr;
}

// For sets every id must name an aligned set of level 0, the level the new sets are
// built on (a set of another level would be read back as a member without tiles): any
// other id ends the run with status 1 before any tile exists or anything is written.
void graphjoin::readfile(const std::string& path, std::vector<tile*>& tiles,
                         std::vector<alignimage::setconn2>& edges)
{
    parsefile(path);
    if (kind_ == sets) {
        std::vector<int> level0;
        alnsets_->get_align_sets(0, level0);
        for (const nodekey& node : d_.places) {
            int id = node.first;
            if (alnsets_->checkaid(id) != 1) {
                std::cout << "ERROR " << id << " in " << path << " is not an aligned set\n";
                fatal_exit(1);
            }
            if (std::find(level0.begin(), level0.end(), id) == level0.end()) {
                std::cout << "ERROR " << id << " in " << path << " is not a set of level 0\n";
                fatal_exit(1);
            }
        }
    }
    createconnections(tiles, edges);
}

void graphjoin::dotout(const std::vector<tile*>& tiles,
                       const std::vector<alignimage::setconn2>& edges) const
{
    std::cout << "digraph align{\nrankdir=LR\n";
    for (size_t i = 0; i < tiles.size(); i++) {
        std::cout << "N" << i << " [shape=\"box\" label=\"" << d_.places[i].first;
        if (kind_ == grid) std::cout << " " << d_.places[i].second;
        std::cout << "\"];\n";
    }
    for (const auto& e : edges)
        std::cout << "N" << e.from << " -> N" << e.to << " [ label=\"" << e.range.xmin << " "
                  << e.range.ymin << "\"];\n";
    std::cout << "}\n";
}

bool graphjoin::has_start(const std::vector<tile*>& tiles,
                          const std::vector<alignimage::setconn2>& edges)
{
    std::vector<int> indegree(tiles.size(), 0);
    for (const auto& e : edges) indegree[size_t(e.to)]++;
    for (int n : indegree)
        if (n == 0) return true;
    return false;
}

int run_graph_join(int argc, char** argv, graphjoin::kind k)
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
        graphjoin join(k, &images, &alnimages);
        join.readfile(xmlarg.getValue(), tiles, edges);
        join.dotout(tiles, edges);

        const char* node = k == graphjoin::grid ? "tile" : "set";
        int status = 0;
        if (tiles.empty()) {
            std::cout << "ERROR no set created: " << xmlarg.getValue() << " names no " << node
                      << "s\n";
            status = 1;
        } else if (!graphjoin::has_start(tiles, edges)) {
            std::cout << "ERROR no set created: every " << node << " of " << xmlarg.getValue()
                      << " has an incoming edge\n";
            status = 1;
        } else {
            // A segment left out for a missing image, or a picture that could not be
            // written, is reported by the assembly; on a grid so is a pair of tiles
            // without an accepted translation. Either is a failed run.
            const int built =
                k == graphjoin::grid ? aln.createsets(tiles, edges) : aln.mergesets(tiles, edges, 1);
            if (built != 0 || (k == graphjoin::grid && join.refused_pairs() > 0)) status = 1;
        }

        for (tile* t : tiles) delete t;
        close_database(env, {&alnimages, &images});
        return status;
    });
}
