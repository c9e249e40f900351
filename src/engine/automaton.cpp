// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/automaton.hpp"

#include <algorithm>
#include <numeric>

namespace halvorne {

// Builds an Aho-Corasick automaton over byte strings, kept in flat arrays indexed by node number
// with the root as node 0. The constructor first grows the trie, then packs its edges into one
// array grouped by parent, and last derives the failure and dictionary links. That order matters,
// since the links are found by walking edges and links already in place. The lookup and the size
// count below only read these arrays.
Automaton::Automaton(std::span<const std::span<const uint8_t>> strings,
                     std::span<const uint32_t> ids) {
    // The trie is built from the strings in byte order: each string shares with the previous
    // one the path of their common prefix, so a node's children appear in byte order.
    std::vector<uint32_t> order(strings.size());
    std::iota(order.begin(), order.end(), 0u);
    // An empty string would end at the root and put an output there, so it is dropped.
    std::erase_if(order, [&](uint32_t s) { return strings[s].empty(); });
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const auto x = strings[a], y = strings[b];
        if (std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end())) return true;
        if (std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end())) return false;
        return ids[a] < ids[b];
    });
    struct RawEdge {
        uint32_t from, to;
        uint8_t byte;
    };
    std::vector<RawEdge> raw;
    out_.push_back(kNone);
    depth_.push_back(0);
    // After "abc" (nodes 1, 2, 3), "abd" shares two bytes: the path is cut back to {0, 1, 2} and
    // only node 4 is added.
    std::vector<uint32_t> path{0};  // path[d]: the node at depth d of the previous string
    std::span<const uint8_t> prev;
    for (const uint32_t s : order) {
        const auto str = strings[s];
        size_t common = 0;
        while (common < prev.size() && common < str.size() && prev[common] == str[common])
            ++common;
        path.resize(common + 1);
        for (size_t d = common; d < str.size(); ++d) {
            const auto node = static_cast<uint32_t>(out_.size());
            raw.push_back({path.back(), node, str[d]});
            out_.push_back(kNone);
            depth_.push_back(static_cast<uint32_t>(d + 1));
            path.push_back(node);
        }
        uint32_t& out = out_[path.back()];
        if (out == kNone) out = ids[s];  // identical strings come in id order
        prev = str;
    }
    const size_t nodes = out_.size();
    // Stability keeps each parent's edges in byte order, which the binary search in child()
    // depends on.
    std::stable_sort(raw.begin(), raw.end(),
                     [](const RawEdge& a, const RawEdge& b) { return a.from < b.from; });
    // Counts go in one slot late, so the running sum turns them into start offsets. For "abc" and
    // "abd" the counts 0,1,1,2,0,0 become 0,1,2,4,4,4, and node 2 owns edges 2 and 3.
    edge_start_.assign(nodes + 1, 0);
    edges_.reserve(raw.size());
    for (const RawEdge& e : raw) {
        ++edge_start_[e.from + 1];
        edges_.push_back({e.byte, e.to});
    }
    for (size_t n = 1; n <= nodes; ++n)
        edge_start_[n] += edge_start_[n - 1];
    raw = {};

    root_next_.assign(256, 0);
    for (uint32_t e = edge_start_[0]; e < edge_start_[1]; ++e)
        root_next_[edges_[e].byte] = edges_[e].to;
    fail_.assign(nodes, 0);
    dict_.assign(nodes, kNone);
    // Breadth first: a node's failure target is shallower, so it is settled before the node.
    std::vector<uint32_t> queue;
    queue.reserve(nodes);
    // The root's children keep failure link 0, as their only proper suffix is empty.
    for (uint32_t e = edge_start_[0]; e < edge_start_[1]; ++e)
        queue.push_back(edges_[e].to);
    for (size_t q = 0; q < queue.size(); ++q) {
        const uint32_t u = queue[q];
        for (uint32_t e = edge_start_[u]; e < edge_start_[u + 1]; ++e) {
            const uint32_t v = edges_[e].to;
            const uint32_t f = step(fail_[u], edges_[e].byte);
            fail_[v] = f;
            // Links to the nearest proper suffix that is itself a string, so matches ending here
            // can be listed without visiting silent nodes. With "she" and "he", the node of "she"
            // links to that of "he".
            dict_[v] = out_[f] != kNone ? f : dict_[f];
            queue.push_back(v);
        }
    }
}

// Follows trie edges only: kNone means no such edge, and failure links are left to the caller.
uint32_t Automaton::child(uint32_t node, uint8_t b) const {
    const Edge* first = edges_.data() + edge_start_[node];
    const Edge* last = edges_.data() + edge_start_[node + 1];
    if (last - first <= 8) {
        for (; first != last; ++first)
            if (first->byte == b) return first->to;
        return kNone;
    }
    const Edge* it =
        std::lower_bound(first, last, b, [](const Edge& e, uint8_t x) { return e.byte < x; });
    return it != last && it->byte == b ? it->to : kNone;
}

size_t Automaton::memory_bytes() const {
    return edge_start_.size() * 4 + edges_.size() * sizeof(Edge) + root_next_.size() * 4 +
           (fail_.size() + out_.size() + dict_.size() + depth_.size()) * 4;
}

}  // namespace halvorne
