// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// One finding for one file, with the kind of rule that matched and how serious it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorne {

enum class DetectionKind { HashMatch, SectionHash, Pattern, Logical, NameRule, Fuzzy, Heuristic };
enum class Severity { Informational, Suspicious, Malicious };

// The label shown to people ("Hash match", "Logical rule", ...).
std::string_view display_label(DetectionKind kind);
// The name the record store writes ("HashMatch", "Logical", ...).
std::string_view stored_name(DetectionKind kind);
// "Info", "Suspicious", "Malicious".
std::string_view display_label(Severity severity);
// "Informational", "Suspicious", "Malicious".
std::string_view stored_name(Severity severity);

struct Detection {
    std::filesystem::path path;  // exactly as the caller passed it
    std::string virus_name;
    DetectionKind kind = DetectionKind::HashMatch;
    Severity severity = Severity::Malicious;
    std::string sha256;  // 64 lower-case hex digits, or empty
    uint64_t size = 0;
    std::optional<uint64_t> offset;
    std::optional<std::string> detail;
    // Inside an archive: the chain of member names from the file on disk inward (raw bytes as
    // stored), empty for the file itself. `sha256` and `size` are then the innermost member's,
    // and `container_sha256` the digest of the file on disk.
    std::vector<std::string> members;
    std::string container_sha256;

    bool operator==(const Detection&) const = default;
};

// The member chain as a report shows it: the names made printable, joined by "//".
std::string member_chain_text(const std::vector<std::string>& members);

// What every detection of one file shares.
struct DetectionContext {
    const std::filesystem::path& path;
    uint64_t size;
    const std::string& sha256;
};

}  // namespace halvorne
