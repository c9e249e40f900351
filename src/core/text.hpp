// Text helpers shared by every subsystem: UTF-8 checks, lossy decoding and display of paths.
#pragma once

#include <filesystem>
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

// A path as the user sees it: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

}  // namespace halvorne
