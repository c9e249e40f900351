// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/unicode_tables.hpp"

namespace halvorne {

namespace {

// Checks, decodes, changes and formats text held as UTF-8 bytes. utf8_sequence_length is the one
// place that judges raw bytes; is_valid_utf8 and lossy_utf8 are built on it. next_code_point
// decodes without checking, so trimming and lowercasing, which rely on it, need valid input, such
// as lossy_utf8 returns. Lowercasing looks code points up in sorted tables and writes them back
// with append_utf8. The rest turns paths, sizes, times and bytes into text for display.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

}  // namespace

// Returns the length of the sequence at `i`, which must be inside `s`, or 0 with `bad_len` set to
// the bytes to skip; on success `bad_len` is left alone. The narrower second-byte ranges shut out
// overlong forms (E0 80 80), surrogates (ED A0 80 would be U+D800) and values above U+10FFFF (F4
// 90 80 80).
size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad_len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (in(b, 0xC2, 0xDF)) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
    } else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
        need = 2;
    } else if (b == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
        need = 3, lo = 0x90;
    } else if (in(b, 0xF1, 0xF3)) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        // A stray continuation byte, C0 or C1 (always overlong), or F5 and above (beyond Unicode).
        bad_len = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        const size_t j = i + k;
        const bool ok = j < s.size() && (k == 1 ? in(static_cast<unsigned char>(s[j]), lo, hi)
                                                : in(static_cast<unsigned char>(s[j]), 0x80, 0xBF));
        if (!ok) {
            // Counts only the bytes that fitted, so the offending one is looked at again as a
            // possible start. For E2 82 41, k is 2 at the failure: two bytes are skipped and the
            // "A" survives.
            bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t n = utf8_sequence_length(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // A replacement takes three bytes and may stand for a single bad one, so the result can
    // outgrow the input; the 8 is only a little headroom.
    out.reserve(s.size() + 8);
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        const size_t n = utf8_sequence_length(s, i, bad);
        if (n == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Decodes the character at `i` and moves `i` past it. `i` must be at the lead byte of a complete,
// valid sequence, as the continuation bytes are read without a bounds check. E2 82 AC gives 0x2000
// | 0x80 | 0x2C = U+20AC, and `i` grows by 3.
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
    };
    char32_t cp;
    size_t n;
    if (b0 < 0x80) {
        cp = b0, n = 1;
    } else if (b0 < 0xE0) {
        cp = (char32_t(b0 & 0x1F) << 6) | cont(1), n = 2;
    } else if (b0 < 0xF0) {
        cp = (char32_t(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), n = 3;
    } else {
        cp = (char32_t(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), n = 4;
    }
    i += n;
    return cp;
}

// The reverse of next_code_point: U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29). Surrogates
// and values above U+10FFFF are not rejected, so the caller must not pass them.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_whitespace(char32_t cp) {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_ascii(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ascii_whitespace(s[b]))
        ++b;
    while (e > b && is_ascii_whitespace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string_view trim_unicode(std::string_view s) {
    if (s.empty()) return s;
    const auto front = static_cast<unsigned char>(s.front());
    const auto back = static_cast<unsigned char>(s.back());
    // Both end bytes are ASCII and above the space, so neither end can be whitespace and nothing
    // needs decoding.
    if (front < 0x80 && back < 0x80 && front > 0x20 && back > 0x20) return s;  // common case
    size_t b = 0;
    while (b < s.size()) {
        size_t next = b;
        // Decodes through a copy of the position, so that `b` moves only once the character proves
        // to be whitespace.
        if (!is_unicode_whitespace(next_code_point(s, next))) break;
        b = next;
    }
    size_t e = s.size();
    // `b` is the floor for stepping back. If the first loop consumed everything, `b` equals `e`
    // and the result is empty.
    while (e > b) {
        size_t start = e - 1;  // step back to the lead byte of the last character
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        size_t probe = start;
        if (!is_unicode_whitespace(next_code_point(s, probe))) break;
        e = start;
    }
    return s.substr(b, e - b);
}

namespace {

// Needs a table sorted by `first` with ranges that do not overlap. upper_bound finds the first
// range starting after `cp`, so only the one before it can hold `cp`; if there is none before it,
// `cp` lies below the whole table.
bool in_ranges(const unicode::Range* table, size_t count, char32_t cp) {
    const auto* end = table + count;
    const auto* it = std::upper_bound(
        table, end, cp, [](char32_t c, const unicode::Range& r) { return c < r.first; });
    return it != table && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) {
    return in_ranges(unicode::kCased, unicode::kCasedCount, cp);
}
bool is_case_ignorable(char32_t cp) {
    return in_ranges(unicode::kCaseIgnorable, unicode::kCaseIgnorableCount, cp);
}

void append_lower(std::string& out, char32_t cp) {
    const auto* runs = unicode::kLowerRuns;
    const auto* end = runs + unicode::kLowerRunCount;
    const auto* it = std::upper_bound(
        runs, end, cp, [](char32_t c, const unicode::LowerRun& r) { return c < r.first; });
    if (it != runs) {
        const auto& r = *(it - 1);
        // A run covers every stride-th code point from its first. With first 0x100, stride 2 and
        // delta 1, 0x102 would become 0x103, while 0x101 would fall through to the steps below.
        if (cp <= r.last && (cp - r.first) % r.stride == 0) {
            append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(cp) + r.delta));
            return;
        }
    }
    for (size_t k = 0; k < unicode::kLowerMultiCount; ++k) {
        if (unicode::kLowerMulti[k].from != cp) continue;
        // A lowercase form of several code points; zero entries are unused places in the array.
        for (char32_t c : unicode::kLowerMulti[k].to)
            if (c) append_utf8(out, c);
        return;
    }
    append_utf8(out, cp);
}

// Capital sigma becomes final sigma at the end of a word: a cased letter before it and none
// after it, skipping case-ignorable characters on both sides.
bool sigma_is_final(std::string_view s, size_t at, size_t after) {
    bool cased_before = false;
    size_t i = at;
    // Walks back a character at a time from the sigma at byte `at`. The first character that is
    // not case-ignorable decides; reaching the start of the text leaves `cased_before` false, so a
    // lone sigma is not final.
    while (i > 0) {
        size_t start = i - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        size_t probe = start;
        const char32_t cp = next_code_point(s, probe);
        i = start;
        if (is_case_ignorable(cp)) continue;
        cased_before = is_cased(cp);
        break;
    }
    if (!cased_before) return false;
    for (size_t j = after; j < s.size();) {
        const char32_t cp = next_code_point(s, j);
        if (is_case_ignorable(cp)) continue;
        return !is_cased(cp);
    }
    // Nothing but case-ignorable characters up to the end of the text, so the word ends here.
    return true;
}

}  // namespace

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
            ++i;
            continue;
        }
        // next_code_point moves `i` past the character, and sigma_is_final needs both its start
        // and its end.
        const size_t at = i;
        const char32_t cp = next_code_point(s, i);
        if (cp == 0x03A3) {
            append_utf8(out, sigma_is_final(s, at, i) ? 0x03C2 : 0x03C3);
        } else {
            append_lower(out, cp);
        }
    }
    return out;
}

// Path names are arbitrary bytes on Linux. Invalid ones are replaced, so the result is for showing
// and may not open the file again.
std::string display_path(const std::filesystem::path& p) {
    return lossy_utf8(p.native());
}

// Escapes control characters so that the text stays on one line and cannot steer a terminal. Other
// bytes pass unchanged, backslashes too, so the result cannot be reliably turned back.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02x}", b);
        } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // U+0080..U+009F, two bytes in UTF-8.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string printable_path(const std::filesystem::path& p) {
    // Invalid bytes are replaced before escaping, so printable works on valid UTF-8.
    return printable(display_path(p));
}

std::string human_size(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Stops at the last unit, so larger values keep growing in TB. 1536 gives "1.5 KB".
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string utc_minutes_text(std::chrono::sys_seconds t) {
    // Rounds down to the minute: 23:59:59 is shown as 23:59.
    return fmt::format("{:%Y-%m-%d %H:%M}", std::chrono::floor<std::chrono::minutes>(t));
}

std::string hex_lower(std::span<const uint8_t> bytes) {
    std::string s(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The high half of the byte comes first: 0x2F takes digit 2, then digit 15.
        s[2 * i] = kHexDigits[bytes[i] >> 4];
        s[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    return s;
}

}  // namespace halvorne
