#include "core/text.hpp"

namespace halvorne {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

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
        bad_len = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        const size_t j = i + k;
        const bool ok = j < s.size() && (k == 1 ? in(static_cast<unsigned char>(s[j]), lo, hi)
                                                : in(static_cast<unsigned char>(s[j]), 0x80, 0xBF));
        if (!ok) {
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

std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace halvorne
