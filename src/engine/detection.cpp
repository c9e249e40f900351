// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/detection.hpp"

#include "core/text.hpp"

namespace halvorne {

// Turns the detection enums into text and joins a member chain for reports. Each enum has two
// separate switches, one for people and one for the record store, so a label can be reworded
// without touching stored names. The functions share no state, and the views they return point to
// string literals, so they stay valid for the whole run.
std::string_view display_label(DetectionKind kind) {
    switch (kind) {
        case DetectionKind::HashMatch:
            return "Hash match";
        case DetectionKind::SectionHash:
            return "Section hash";
        case DetectionKind::Pattern:
            return "Pattern";
        case DetectionKind::Logical:
            return "Logical rule";
        case DetectionKind::NameRule:
            return "Name rule";
        case DetectionKind::Fuzzy:
            return "Fuzzy match";
        case DetectionKind::Heuristic:
            return "Heuristic";
    }
    // Reached only by a value that is no enumerator. With no default case above, compilers that
    // check enum switches can point out a newly added kind that has no label.
    return "";
}

std::string_view stored_name(DetectionKind kind) {
    switch (kind) {
        case DetectionKind::HashMatch:
            return "HashMatch";
        case DetectionKind::SectionHash:
            return "SectionHash";
        case DetectionKind::Pattern:
            return "Pattern";
        case DetectionKind::Logical:
            return "Logical";
        case DetectionKind::NameRule:
            return "NameRule";
        case DetectionKind::Fuzzy:
            return "Fuzzy";
        case DetectionKind::Heuristic:
            return "Heuristic";
    }
    return "";
}

std::string_view display_label(Severity severity) {
    switch (severity) {
        case Severity::Informational:
            return "Info";
        case Severity::Suspicious:
            return "Suspicious";
        case Severity::Malicious:
            return "Malicious";
    }
    return "";
}

std::string_view stored_name(Severity severity) {
    switch (severity) {
        // Differs from the displayed "Info", so the two switches are not interchangeable.
        case Severity::Informational:
            return "Informational";
        case Severity::Suspicious:
            return "Suspicious";
        case Severity::Malicious:
            return "Malicious";
    }
    return "";
}

std::string member_chain_text(const std::vector<std::string>& members) {
    std::string out;
    // The separator goes before each name but the first: "a.zip" and "b.txt" give "a.zip//b.txt".
    // An empty chain gives an empty string.
    for (size_t i = 0; i < members.size(); ++i)
        out += (i ? "//" : "") + printable(lossy_utf8(members[i]));
    return out;
}

}  // namespace halvorne
