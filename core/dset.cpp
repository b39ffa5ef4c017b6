#include "dset.h"

#include <iostream>

namespace {

// Visits the nodes of the subtree of n in ascending id order. The walk keeps the
// nodes whose left subtree it is in on a stack of its own (on the heap), so its
// depth is not bounded by the thread's stack.
template <typename Visit>
void inorder(dset::dnode* n, Visit visit)
{
    std::vector<dset::dnode*> pending;
    while (n != nullptr || !pending.empty()) {
        while (n != nullptr) {
            pending.push_back(n);
            n = n->left;
        }
        n = pending.back();
        pending.pop_back();
        visit(*n);
        n = n->right;
    }
}

}  // namespace

dset::dset() : root(nullptr) {}

dset::~dset()
{
    clear();
}

long dset::insert(unsigned id, double v, double* sum)
{
    const dnode* n = insert(&root, id, v);
    if (sum != nullptr)
        *sum = n->value;
    return 0;
}

dset::dnode* dset::insert(dnode** place, unsigned id, double v)
{
    while (*place != nullptr) {
        dnode* n = *place;
        if (id == n->id) {
            n->value += v;
            return n;
        }
        place = id < n->id ? &n->left : &n->right;
    }
    *place = new dnode{v, id, nullptr, nullptr};
    return *place;
}

std::vector<std::pair<float, unsigned>> dset::desclist()
{
    std::vector<std::pair<float, unsigned>> out;
    print(root, out);
    return out;
}

int dset::print()
{
    return print(root);
}

int dset::print(dnode* n)
{
    inorder(n, [](const dnode& d) { std::cout << d.value << "\t" << d.id << "\n"; });
    return 0;
}

int dset::print(dnode* n, std::vector<std::pair<float, unsigned>>& out)
{
    inorder(n, [&out](const dnode& d) { out.emplace_back(static_cast<float>(d.value), d.id); });
    return 0;
}

int dset::clear()
{
    rm(root);
    root = nullptr;
    return 0;
}

int dset::rm(dnode* n)
{
    // Each node with a left child is rotated right until the node at the top has
    // none; that node is freed and the walk goes on with its right subtree. Every
    // rotation brings one node up for good, so the whole subtree goes in linear time
    // without a stack and without allocating anything.
    while (n != nullptr) {
        if (n->left != nullptr) {
            dnode* l = n->left;
            n->left = l->right;
            l->right = n;
            n = l;
        } else {
            dnode* next = n->right;
            delete n;
            n = next;
        }
    }
    return 0;
}
