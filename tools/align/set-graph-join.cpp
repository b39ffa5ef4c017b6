// set-graph-join: turns an offsets XML whose tiles are aligned sets, named by one id
// each, into the sets of level 1.
//
// For every ordered pair of sets at most one reliable translation is kept as an edge;
// the graph is printed as Graphviz text and handed to the set assembly, which merges,
// blends and links the sets of level 1. Every id is checked against the aligned-set
// tables before anything is written. The join itself is shared with grid-graph-join
// (graphjoin.h).

#include "graphjoin.h"

int main(int argc, char** argv)
{
    return run_graph_join(argc, argv, graphjoin::sets);
}
