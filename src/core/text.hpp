// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Text helpers shared by every subsystem: UTF-8 checks, lossy decoding and display of paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace halvorne {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one;
// on 0, `bad_len` receives how many bytes form the maximal invalid subpart (at least 1).
size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad_len);

// True when every byte of `s` belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Decodes the code point at s[i] (valid UTF-8 assumed there) and advances i past it.
char32_t next_code_point(std::string_view s, size_t& i);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Space, TAB, LF, FF and CR (not VT).
constexpr bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// `s` without ASCII whitespace at either end.
std::string_view trim_ascii(std::string_view s);

// `s` (valid UTF-8) without Unicode whitespace at either end.
std::string_view trim_unicode(std::string_view s);

// Splits `s` (valid UTF-8) at runs of Unicode whitespace; `f` receives each non-empty token.
template <class F>
void for_each_unicode_token(std::string_view s, F&& f);

// Full Unicode lower-casing of valid UTF-8 text, with the final-sigma rule.
std::string to_lower_unicode(std::string_view s);

// A path as the user sees it: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

// `s` (valid UTF-8) made safe for one line of a terminal: the C0 controls, DEL and the C1
// controls are written as escapes (\n, \r, \t, \x1b, \u009b); everything else,
// backslashes included, stays as it is. Never fails.
std::string printable(std::string_view s);

// A path for one line of a report: `display_path` made `printable`.
std::string printable_path(const std::filesystem::path& p);

// A point in time in UTC as "%Y-%m-%d %H:%M".
std::string utc_minutes_text(std::chrono::sys_seconds t);

// A byte count for people: "{} B" below 1024, else "{:.1} {}" in KB, MB, GB or TB (powers of
// 1024, at most TB).
std::string human_size(uint64_t bytes);

// Lower-case hexadecimal text of `bytes`.
std::string hex_lower(std::span<const uint8_t> bytes);

// The digits hex_lower writes, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

template <class F>
void for_each_unicode_token(std::string_view s, F&& f) {
    size_t i = 0, start = 0;
    bool in_token = false;
    while (i < s.size()) {
        const size_t at = i;
        const char32_t cp = next_code_point(s, i);
        if (is_unicode_whitespace(cp)) {
            if (in_token) f(s.substr(start, at - start));
            in_token = false;
        } else if (!in_token) {
            in_token = true;
            start = at;
        }
    }
    if (in_token) f(s.substr(start));
}

}  // namespace halvorne
