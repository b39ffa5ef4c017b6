#ifndef DSET_H
#define DSET_H

#include <utility>
#include <vector>

// Double values accumulated under unsigned 32-bit ids, handed back in ascending id
// order: adding a value to an id that is present adds it to the stored sum.
//
// A plain binary search tree without rebalancing: ids inserted in ascending (or
// descending) order build a list, and an insertion then costs time proportional to
// the number of ids. Every walk over the tree (insert, list, print, clear) is a
// loop, not a recursion, so a degenerate tree of any depth is safe on any stack.
// The set owns its nodes; copying is deleted.
class dset {
public:
    // Ids smaller than a node's id are in its left subtree, larger ones in its right
    // (compared as unsigned numbers); each id occurs once.
    struct dnode {
        double value;   // the accumulated sum
        unsigned id;
        dnode* left;    // owned
        dnode* right;   // owned
    };

    dset();
    ~dset();
    dset(const dset&) = delete;
    dset& operator=(const dset&) = delete;

    // Adds v to the sum of id, creating the id with sum v when it is absent. When sum
    // is given, *sum receives the id's new sum. Returns 0.
    long insert(unsigned id, double v, double* sum = nullptr);
    // Every id in ascending order as (sum converted to float, id).
    std::vector<std::pair<float, unsigned>> desclist();
    // Writes every id in ascending order as sum, "\t", id, "\n" on standard output.
    // Returns 0.
    int print();
    // Frees every node; the set is empty and usable afterwards. Returns 0.
    int clear();

    // The same steps on a subtree. insert adds v under id in the tree whose root
    // pointer is *place (null for an empty tree) and returns the node of id; print
    // writes, and print(n, out) appends, the subtree of n in ascending order; rm
    // frees the subtree of n (null does nothing).
    dnode* insert(dnode** place, unsigned id, double v);
    int print(dnode* n);
    int print(dnode* n, std::vector<std::pair<float, unsigned>>& out);
    int rm(dnode* n);

private:
    dnode* root;  // null when empty
};

#endif
