// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A multi-string matcher with failure links: finds the occurrences of many byte strings in
// time linear in the content, whatever the strings share. It is the matchers' exact path for
// content on which checking anchor hits one by one would cost more than a pass like this.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvorne {

class Automaton {
  public:
    // Builds the matcher over `strings`; string i has the number ids[i]. Empty strings are
    // ignored; of identical strings, the smallest number stands for all of them.
    Automaton(std::span<const std::span<const uint8_t>> strings, std::span<const uint32_t> ids);

    // The standard non-overlapping search: reads `content` from the start and, as soon as some
    // string ends, calls on_match(id, start) for the longest string ending there (between
    // identical ones the smallest number), then resumes right after it.
    template <class OnMatch>
    void each_nonoverlapping(std::span<const uint8_t> content, OnMatch&& on_match) const;

    // Calls on_found(id) once for every string (identical ones once, with their smallest
    // number) that occurs anywhere in `content`.
    template <class OnFound>
    void each_present(std::span<const uint8_t> content, OnFound&& on_found) const;

    size_t memory_bytes() const;

  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Edge {
        uint8_t byte;
        uint32_t to;
    };
    std::vector<uint32_t> edge_start_;  // per node: its children in edges_, by byte
    std::vector<Edge> edges_;
    std::vector<uint32_t> root_next_;  // 256 entries: the root's child, or the root (0)
    std::vector<uint32_t> fail_;       // longest proper suffix that is a node
    std::vector<uint32_t> out_;        // the id ending at this node, or kNone
    std::vector<uint32_t> dict_;       // nearest node on the failure chain with an id, or kNone
    std::vector<uint32_t> depth_;

    uint32_t child(uint32_t node, uint8_t b) const;
    uint32_t step(uint32_t node, uint8_t b) const {
        while (node != 0) {
            const uint32_t c = child(node, b);
            if (c != kNone) return c;
            node = fail_[node];
        }
        return root_next_[b];
    }
};

template <class OnMatch>
void Automaton::each_nonoverlapping(std::span<const uint8_t> content, OnMatch&& on_match) const {
    uint32_t node = 0;
    for (size_t i = 0; i < content.size(); ++i) {
        node = step(node, content[i]);
        const uint32_t hit = out_[node] != kNone ? node : dict_[node];
        if (hit == kNone) continue;
        on_match(out_[hit], i + 1 - depth_[hit]);
        node = 0;
    }
}

template <class OnFound>
void Automaton::each_present(std::span<const uint8_t> content, OnFound&& on_found) const {
    // Each node's outputs are reported once: a walk down the dictionary chain stops at the
    // first node already reported, whose own chain was reported with it.
    std::vector<bool> reported(out_.size(), false);
    uint32_t node = 0;
    for (const uint8_t b : content) {
        node = step(node, b);
        for (uint32_t d = out_[node] != kNone ? node : dict_[node]; d != kNone && !reported[d];
             d = dict_[d]) {
            reported[d] = true;
            on_found(out_[d]);
        }
    }
}

}  // namespace halvorne
