#ifndef FLATMAP_H
#define FLATMAP_H

// Ordered maps and sets kept in one vector sorted by key.
//
// The co-occurrence window is refilled for every pixel a classifier visits, always
// with the same few dozen keys in ascending order. Kept in a vector, a refill appends
// at the end and clear() keeps the storage, so a map that held as many keys before
// allocates nothing. Iteration runs in ascending key order, as over a std::map;
// elements are (key, value) pairs. Inserting invalidates iterators and references.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

template <typename K, typename V>
class flatmap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    // The value under k. A missing key is inserted first with V() (0 for numbers,
    // null for pointers), as the subscript of a std::map does.
    V& operator[](const K& k)
    {
        if (items.empty() || items.back().first < k) {
            items.emplace_back(k, V());
            return items.back().second;
        }
        iterator it = lower(k);
        if (k < it->first)
            it = items.insert(it, value_type(k, V()));
        return it->second;
    }

    iterator find(const K& k)
    {
        iterator it = lower(k);
        return it != items.end() && !(k < it->first) ? it : items.end();
    }
    const_iterator find(const K& k) const
    {
        const_iterator it = std::lower_bound(items.begin(), items.end(), k, before);
        return it != items.end() && !(k < it->first) ? it : items.end();
    }
    size_t count(const K& k) const { return find(k) == items.end() ? 0 : 1; }

    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    // Empties the map; its storage stays for the next fill.
    void clear() { items.clear(); }

    iterator begin() { return items.begin(); }
    iterator end() { return items.end(); }
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }

private:
    static bool before(const value_type& item, const K& k) { return item.first < k; }
    iterator lower(const K& k) { return std::lower_bound(items.begin(), items.end(), k, before); }

    std::vector<value_type> items;
};

template <typename K>
class flatset {
public:
    using const_iterator = typename std::vector<K>::const_iterator;

    // Inserts k unless present; returns whether it was inserted.
    bool insert(const K& k)
    {
        if (items.empty() || items.back() < k) {
            items.push_back(k);
            return true;
        }
        auto it = std::lower_bound(items.begin(), items.end(), k);
        if (!(k < *it))
            return false;
        items.insert(it, k);
        return true;
    }
    size_t count(const K& k) const { return std::binary_search(items.begin(), items.end(), k) ? 1 : 0; }

    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    // Empties the set; its storage stays for the next fill.
    void clear() { items.clear(); }

    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }

private:
    std::vector<K> items;
};

#endif
