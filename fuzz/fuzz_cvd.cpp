// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The container reader on arbitrary files: after a valid header (even first byte) or as is.
#include <unistd.h>

#include <fstream>
#include <string>

#include "db/cvd.hpp"
#include "db/cvd_writer.hpp"
#include "fuzz_set.hpp"

// Writes each input to a file, opens it as a container, passes every member's lines to the grammar
// for its kind, and builds matchers from the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id keeps parallel fuzzing processes off each other's file.
    static const std::string path = "/tmp/halvorne-fuzz-" + std::to_string(getpid()) + ".cvd";
    if (size == 0) return 0;
    std::string bytes = data[0] % 2 == 0 ? halvorne::default_cvd_header() : std::string();
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
    // The temporary stream closes at the end of this statement, flushing the bytes before open_cvd
    // reads them.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    auto file = halvorne::open_cvd(path);
    if (!file) return 0;
    halvorne::SignatureSet set;
    (void)halvorne::for_each_signature_member(
        *file, [&](halvorne::SignatureKind kind, halvorne::MemberLines& lines) {
            // Indexed by kind, so kGrammars must keep the enum's order.
            const auto grammar = halvorne::fuzz::kGrammars[static_cast<int>(kind)];
            while (true) {
                auto line = lines.next();
                if (!line) return halvorne::Status(halvorne::unexpected(line.error()));
                // An empty value without an error ends the member.
                if (!*line) return halvorne::Status{};
                grammar(**line, set);
            }
        });
    halvorne::fuzz::finish(set);
    return 0;
}
