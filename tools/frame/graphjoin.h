#ifndef GRAPHJOIN_H
#define GRAPHJOIN_H

// The graph join behind grid-graph-join and set-graph-join.
//
// Both programs read an offsets XML of translations between pairs of nodes, keep for
// every ordered pair of nodes at most one reliable translation as an edge, print the
// graph as Graphviz text and hand tiles and edges to the set assembly. They differ in
// what a node is:
//
//   grid  a raw tile at a grid place (row, place in the row); the places come from
//         the rows element, only translations to the next tile along a row are
//         candidates, the acceptance margin is a quarter spread plus one and a
//         rejected pair is reported; the level built is 0.
//   sets  an aligned set of level 0 named by its id; the ids are those met in tilea
//         and tileb, every translation is a candidate, the margin is one spread and
//         a rejected pair is silent; the level built is 1.

#include <expat.h>

#include <string>
#include <utility>
#include <vector>

#include "alignimage.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "tile.h"

class graphjoin {
public:
    enum kind { grid, sets };

    // A node: (grid row, place in the row) for a raw tile, (set id, 0) for a set.
    typedef std::pair<int, int> nodekey;

    // One transform element: the translation of tileb against tilea, in pixels.
    struct alntrans {
        nodekey tilea{0, 0};
        nodekey tileb{0, 0};
        double score = 0;
        int x = 0;  // row translation
        int y = 0;  // column translation
    };

    // Parser state of one offsets XML.
    struct xmldata {
        // grid: the places from the rows element; sets: every id met, once, in order
        // of first appearance.
        std::vector<nodekey> places;
        std::vector<alntrans> transforms;  // in document order
        std::vector<std::string> texts;    // text of each open element, innermost last
        std::vector<std::string> names;    // names of the open elements, innermost last
        alntrans current;
        // Content the parser accepts but the join cannot use stops the parse with this text.
        XML_Parser parser = nullptr;
        std::string error;
    };

    // raw is the raw tile table (grid), alnsets the aligned-set tables (sets).
    graphjoin(kind k, dbimage* raw, dbalnimage* alnsets);

    // Parses the offsets XML in path and builds tiles and edges. The caller owns the
    // tiles. A file that cannot be read, or (sets) an id that is no aligned set of
    // level 0, ends the run with status 1; XML that is not well formed or that the
    // join cannot use ends it with status -1 after the parse error on standard error.
    void readfile(const std::string& path, std::vector<tile*>& tiles,
                  std::vector<alignimage::setconn2>& edges);

    // The graph as Graphviz text on standard output.
    void dotout(const std::vector<tile*>& tiles,
                const std::vector<alignimage::setconn2>& edges) const;

    // A level is built from the tiles without an incoming edge; with none there is
    // nothing to build.
    static bool has_start(const std::vector<tile*>& tiles,
                          const std::vector<alignimage::setconn2>& edges);

    // Pairs with candidates but no accepted translation ("ERROR no transforms").
    int refused_pairs() const { return refused_; }

private:
    static void XMLCALL xmlstart_handle(void* userdata, const XML_Char* el, const XML_Char** attr);
    static void XMLCALL xmldata_handle(void* userdata, const XML_Char* s, int len);
    static void XMLCALL xmlend_handle(void* userdata, const XML_Char* el);

    void stop_parse(const std::string& why);
    void addtile(int id);
    void parsefile(const std::string& path);
    void createconnections(std::vector<tile*>& tiles, std::vector<alignimage::setconn2>& edges);
    std::vector<alntrans> get_edges(const nodekey& q, const nodekey& p) const;
    static void calc_avg_sd(const std::vector<alntrans>& c, double& mean, double& sd);
    int get_transform(const std::vector<alntrans>& c, alntrans& out) const;

    kind kind_;
    dbimage* raw_;
    dbalnimage* alnsets_;
    xmldata d_;
    int refused_ = 0;
};

// The whole main of grid-graph-join (grid) or set-graph-join (sets): options, tables,
// join, assembly. Returns the exit status.
int run_graph_join(int argc, char** argv, graphjoin::kind k);

#endif
