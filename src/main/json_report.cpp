// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "main/json_report.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace halvorne {

namespace {

using json = nlohmann::ordered_json;  // keys in the order written: "type" first

// Turns scan results into single lines of JSON that scripts can read. Each json_ function builds
// an ordered object with "type" first and passes it to line(), which serialises it and ends it
// with a newline. Paths and rule names go through escaped_bytes, which can be undone, while
// messages meant for people go through lossy_utf8. The functions share no state and return the
// text without printing it.
std::string_view reason_word(SkipReason r) {
    switch (r) {
        case SkipReason::CannotList:
            return "cannot-list";
        case SkipReason::CannotRead:
            return "cannot-read";
        case SkipReason::TooLarge:
            return "too-large";
        case SkipReason::Vanished:
            return "vanished";
        case SkipReason::Changed:
            return "changed";
        case SkipReason::NotRegular:
            return "not-regular";
        case SkipReason::ArchiveIncomplete:
            return "archive-incomplete";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check for it can point out a newly added reason.
    return "cannot-read";
}

// One line of JSON: the object, compact, then "\n". Every string in it is valid UTF-8.
std::string line(const json& object) {
    // dump() throws on a string that is not valid UTF-8, which is why callers convert file-derived
    // text first. It escapes newlines inside strings, so an object never spans two lines.
    return object.dump() + "\n";
}

}  // namespace

std::string escaped_bytes(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    while (!raw.empty()) {
        size_t bad = 0;
        const size_t n = utf8_sequence_length(raw, 0, bad);
        // Only one byte is consumed after an invalid start, so a valid sequence beginning at the
        // next byte is still kept whole.
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(raw[0]));
            raw.remove_prefix(1);
        } else if (raw[0] == '\\') {
            out += "\\\\";
            raw.remove_prefix(1);
        } else {
            out.append(raw.substr(0, n));
            raw.remove_prefix(n);
        }
    }
    return out;
}

std::string json_detection(const Detection& d) {
    json o = {{"type", "detection"},
              {"path", escaped_bytes(d.path.native())},
              {"name", escaped_bytes(d.virus_name)},
              {"kind", std::string(display_label(d.kind))},
              {"severity", std::string(display_label(d.severity))},
              {"size", d.size}};
    // Optional keys are left out rather than written empty, and come after "size". Members are
    // escaped one by one, so a separator inside a name cannot be confused with the nesting.
    if (!d.members.empty()) {
        json chain = json::array();
        for (const std::string& m : d.members)
            chain.push_back(escaped_bytes(m));
        o["member"] = std::move(chain);
    }
    if (!d.sha256.empty()) o["sha256"] = d.sha256;
    return line(o);
}

std::string json_skipped(const SkippedItem& item) {
    return line({{"type", "skipped"},
                 {"path", escaped_bytes(item.path.native())},
                 {"reason", std::string(reason_word(item.reason))},
                 {"detail", lossy_utf8(item.detail)},
                 {"message", lossy_utf8(skipped_text(item))}});
}

std::string json_summary(const ScanStats& s) {
    return line({{"type", "summary"},
                 {"files_scanned", s.files_scanned},
                 {"bytes_scanned", s.bytes_scanned},
                 {"threats_found", s.threats_found},
                 {"allowed", s.allowed},
                 {"errors", s.errors},
                 {"elapsed_secs", s.elapsed_secs}});
}

std::string json_quarantine(const Detection& d, const Result<QuarantineEntry>& result) {
    json o = {{"type", "quarantine"},
              {"path", escaped_bytes(d.path.native())},
              {"name", escaped_bytes(d.virus_name)},
              {"ok", result.has_value()}};
    // Exactly one of "id" and "error" is present, matching "ok".
    if (result) {
        o["id"] = result->id;
    } else {
        o["error"] = lossy_utf8(one_line(result.error()));
    }
    return line(o);
}

}  // namespace halvorne
