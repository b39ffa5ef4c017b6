#ifndef GRAPHJOIN_H
#define GRAPHJOIN_H

// The graph join behind grid-graph-join and set-graph-join.
//
// Both programs read an offsets XML of translations between pairs of nodes, keep for
// every ordered pair of nodes at most one reliable translation as an edge, print the
// graph as Graphviz text and hand tiles and edges to the set assembly. They differ in
// what a node is:
//
//   grid  a raw tile at a grid place (row, place in the row), which is the tile's own
//         row and column; the places come from the rows element (a place the raw
//         table does not hold is reported and left out), a pair is a tile and the
//         next tile of its row, only translations along the row are candidates,
//         the acceptance margin is a quarter spread plus one and a rejected pair
//         is reported; the level built is 0.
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

    // One alignment element as read: its two nodes and the line it ends on.
    struct pairline {
        nodekey tilea;
        nodekey tileb;
        int line;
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
        std::vector<pairline> alignments;  // in document order
        bool in_alignment = false;
        bool has_tilea = false;  // the open alignment has named its tilea
        bool has_tileb = false;
        bool has_rows = false;
        XML_Parser parser = nullptr;
        // The first content the parser accepts but the join cannot use, and its line;
        // the parse goes on so that XML that is not well formed is still told apart.
        std::string error;
        int errorline = 0;
    };

    // raw is the raw tile table (grid), alnsets the aligned-set tables (sets).
    graphjoin(kind k, dbimage* raw, dbalnimage* alnsets);

    // Parses the offsets XML in path and builds tiles and edges. The caller owns the
    // tiles. XML that is not well formed ends the run with status -1 after the parse
    // error on standard error. A file that cannot be read, content the join cannot
    // use (a number that is no number or out of range, a missing attribute or node, a
    // pair given twice, a pair that is not a tile and the next tile of its row on a
    // grid, a set paired with itself) or (sets) an id that is no aligned set of level
    // 0 ends it with status 1 after an "ERROR " line, before any tile exists. Returns
    // 0, or -1 when a grid place holds no tile in the raw table (reported and left
    // out) or a grid pair keeps no translation ("ERROR no transforms"); the others
    // are built.
    int readfile(const std::string& path, std::vector<tile*>& tiles,
                 std::vector<alignimage::setconn2>& edges);

    // Tile i as the reports name it ("tile <row> <column>" or "set <id>").
    std::string nodename(int i) const;

    // The graph as Graphviz text on standard output.
    void dotout(const std::vector<tile*>& tiles,
                const std::vector<alignimage::setconn2>& edges) const;

    // A level is built from the tiles without an incoming edge; with none there is
    // nothing to build.
    static bool has_start(const std::vector<tile*>& tiles,
                          const std::vector<alignimage::setconn2>& edges);
    // The indexes of the tiles that no tile without an incoming edge reaches along
    // the edges (those on a cycle of their own), ascending: the assembly would leave
    // them out of every set.
    static std::vector<int> unreached(const std::vector<tile*>& tiles,
                                      const std::vector<alignimage::setconn2>& edges);

private:
    static void XMLCALL xmlstart_handle(void* userdata, const XML_Char* el, const XML_Char** attr);
    static void XMLCALL xmldata_handle(void* userdata, const XML_Char* s, int len);
    static void XMLCALL xmlend_handle(void* userdata, const XML_Char* el);

    void content_error(const std::string& why);
    void endalignment();
    void checkpairs(const std::string& path) const;
    void addtile(int id);
    void parsefile(const std::string& path);
    int createconnections(std::vector<tile*>& tiles, std::vector<alignimage::setconn2>& edges);
    std::vector<alntrans> get_edges(const nodekey& q, const nodekey& p) const;
    // Whether the XML gives any translation from q to p, kept by the filter or not.
    bool registered(const nodekey& q, const nodekey& p) const;
    static void calc_avg_sd(const std::vector<alntrans>& c, double& mean, double& sd);
    int get_transform(const std::vector<alntrans>& c, alntrans& out) const;

    kind kind_;
    dbimage* raw_;
    dbalnimage* alnsets_;
    xmldata d_;
    // The nodes that became tiles, in tile order.
    std::vector<nodekey> nodes_;
};

// The whole main of grid-graph-join (grid) or set-graph-join (sets): options, tables,
// join, assembly. A level that already holds sets (level 0 for grid, 1 for sets) is
// refused with an ERROR line naming iteration-purge for it and, before it, for every
// level above it that holds sets, from the top down; this is before the XML is read
// and before anything is written. Returns the exit status.
int run_graph_join(int argc, char** argv, graphjoin::kind k);

#endif
