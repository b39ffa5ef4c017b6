// grid-graph-join: turns the offsets XML of the neighbour registration into the
// level-0 aligned sets.
//
// The XML names the grid (tiles per row) and, for pairs of grid places, the
// translations the swarm found. For every ordered pair of places at most one reliable
// translation is kept as an edge; the graph is printed as Graphviz text and handed to
// the set assembly, which builds, blends and links the sets of level 0. The join
// itself is shared with set-graph-join (graphjoin.h).

#include "graphjoin.h"

int main(int argc, char** argv)
{
    return run_graph_join(argc, argv, graphjoin::grid);
}
