// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The archive walk on arbitrary content, as a container and as a compressed stream, one level
// nested: never a member over the limits, never more extracted than the budget allows.
#include "engine/archive.hpp"

namespace {

void walk(std::span<const uint8_t> content, halvorne::ArchiveKind kind,
          const halvorne::ArchiveLimits& limits, halvorne::ArchiveBudget& budget, int depth) {
    halvorne::walk_archive(
        content, kind, limits, budget,
        [&](std::string_view, std::span<const uint8_t> bytes) {
            if (bytes.size() > limits.max_member_size) __builtin_trap();
            if (depth < 2) {
                const auto inner = halvorne::archive_kind(bytes);
                if (inner != halvorne::ArchiveKind::None)
                    walk(bytes, inner, limits, budget, depth + 1);
            }
        },
        [](const halvorne::ArchiveNote&) {});
    if (budget.bytes > limits.max_total_bytes + limits.max_member_size + (64 << 10))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    halvorne::ArchiveLimits limits;
    limits.max_total_bytes = 64 << 20;
    limits.max_member_size = 16 << 20;
    limits.max_members = 1000;
    const std::span<const uint8_t> content(data, size);
    (void)halvorne::archive_kind(content);
    for (auto kind : {halvorne::ArchiveKind::Container, halvorne::ArchiveKind::Compressed}) {
        halvorne::ArchiveBudget budget;
        walk(content, kind, limits, budget, 0);
    }
    return 0;
}
