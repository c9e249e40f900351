// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "db/grammar.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.hpp"

namespace halvorne {

namespace {

constexpr uint8_t kNotHex = 0xFF;

// Maps each possible byte to its hex value, upper and lower case alike. The marker 0xFF cannot be
// mistaken for a value, since those end at 15.
constexpr std::array<uint8_t, 256> make_hex_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = kNotHex;
    for (int c = 0; c < 10; ++c)
        t['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<uint8_t>(10 + c);
        t['A' + c] = static_cast<uint8_t>(10 + c);
    }
    return t;
}
constexpr auto kHex = make_hex_table();

// The cast keeps bytes from 0x80 up as indexes 128 to 255; a signed char would give a negative
// index.
uint8_t hex_value(char c) {
    return kHex[static_cast<unsigned char>(c)];
}

// Hash, section, body and file-name lines: cut at the first "#", trim ASCII whitespace.
std::string_view prepare(std::string_view line) {
    if (const void* hash = std::memchr(line.data(), '#', line.size()))
        line = line.substr(0, static_cast<size_t>(static_cast<const char*>(hash) - line.data()));
    // Trimming comes after the cut, so the blanks between the text and a "#" go too.
    return trim_ascii(line);
}

// Decodes exactly N bytes of hexadecimal text; false for any other length or character.
template <size_t N>
bool decode_digest(std::string_view text, std::array<uint8_t, N>& out) {
    // The length check also keeps text[2 * i + 1] within range. On a bad character `out` may
    // already be partly written, so callers must not use it after false.
    if (text.size() != 2 * N) return false;
    for (size_t i = 0; i < N; ++i) {
        const uint8_t hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi == kNotHex || lo == kNotHex) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Size 0 stands for "any size" and selects the table whose rules carry no size. A digest that does
// not decode adds no rule.
template <size_t N>
void add_to(DigestTable<AnySizeDigestRule<N>>& any, DigestTable<SizedDigestRule<N>>& sized,
            std::string_view hash, uint32_t size, NameId name) {
    std::array<uint8_t, N> d;
    if (!decode_digest(hash, d)) return;
    if (size == 0) {
        any.add({d, name});
    } else {
        sized.add({d, size, name});
    }
}

// Adds the digest rule for `hash` to `tables`; nothing when the text is no MD5 or SHA-256.
void add_digest_rule(DigestTables& tables, std::string_view hash, uint32_t size, NameId name) {
    // Two hex digits make a byte, so 32 digits are the 16 bytes of an MD5 and 64 the 32 bytes of a
    // SHA-256.
    if (hash.size() == 32) add_to(tables.md5_any, tables.md5_sized, hash, size, name);
    if (hash.size() == 64) add_to(tables.sha256_any, tables.sha256_sized, hash, size, name);
}

struct TargetName {
    std::string_view name;
    uint32_t bits;
};
// Names are compared exactly, including case. Two names may share a bit, as CL_TYPE_PE and
// CL_TYPE_EXE do with 0x8.
constexpr TargetName kTargetNames[] = {
    {"CL_TYPE_TEXT", 0x1},        {"CL_TYPE_EXECUTABLE", 0x2}, {"CL_TYPE_ELF", 0x4},
    {"CL_TYPE_PE", 0x8},          {"CL_TYPE_EXE", 0x8},        {"CL_TYPE_OLE2", 0x10},
    {"CL_TYPE_HTML", 0x20},       {"CL_TYPE_MAIL", 0x40},      {"CL_TYPE_GRAPHICS", 0x80},
    {"CL_TYPE_ELF64", 0x100},     {"CL_TYPE_FLASH", 0x200},    {"CL_TYPE_SWF", 0x200},
    {"CL_TYPE_JAVA", 0x400},      {"CL_TYPE_MACHOLE", 0x800},  {"CL_TYPE_MACHOHO", 0x1000},
    {"CL_TYPE_ZIP", 0x2000},      {"CL_TYPE_RAR", 0x4000},     {"CL_TYPE_GZ", 0x8000},
    {"CL_TYPE_BZ2", 0x10000},     {"CL_TYPE_7Z", 0x20000},     {"CL_TYPE_CAB", 0x40000},
    {"CL_TYPE_RTF", 0x80000},     {"CL_TYPE_CRYPT", 0x100000}, {"CL_TYPE_ASF", 0x200000},
    {"CL_TYPE_CHM", 0x400000},    {"CL_TYPE_ISIS", 0x800000},  {"CL_TYPE_PARTITION", 0x1000000},
    {"CL_TYPE_EBOOK", 0x2000000}, {"CL_TYPE_HWP", 0x8000000},  {"CL_TYPE_ARJ", 0x10000000},
    {"CL_TYPE_XAR", 0x20000000},  {"CL_TYPE_CDB", 0x40000000},
};
// Bits of the target numbers 1 to 30 (index 0 unused).
constexpr uint32_t kTargetNumbers[31] = {
    0,         0x1,       0x2,     0x4,       0x8,        0x10,       0x20,      0x40,
    0x80,      0x200,     0x400,   0x800,     0x1000,     0x2000,     0x4000,    0x8000,
    0x10000,   0x20000,   0x40000, 0x80000,   0x100000,   0x200000,   0x400000,  0x800000,
    0x1000000, 0x2000000, 0x200,   0x8000000, 0x10000000, 0x20000000, 0x40000000};

// Splits `s` at `sep` into at most `n` leading fields; returns how many were found.
template <size_t N>
size_t split_fields(std::string_view s, char sep, std::array<std::string_view, N>& out) {
    // The last slot is reserved for the rest of the text, separators included: with four slots
    // "a:b:c:d:e" gives "a", "b", "c" and "d:e". The count is at least 1, even for empty text, and
    // slots past it are left untouched.
    size_t count = 0;
    while (count + 1 < N) {
        const size_t at = s.find(sep);
        if (at == std::string_view::npos) break;
        out[count++] = s.substr(0, at);
        s.remove_prefix(at + 1);
    }
    out[count++] = s;
    return count;
}

// A body offset's minimum: one leading sign dropped, then digits only; else 0.
uint64_t offset_minimum(std::string_view piece) {
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) piece.remove_prefix(1);
    // parse_unsigned accepts a "+" of its own, so without this check "++5" would be read as 5
    // instead of 0.
    if (piece.empty() || piece.front() == '+') return 0;
    return parse_unsigned(piece).value_or(0);
}

// Decodes one literal piece of a body signature into `set`'s pools; returns the byte count.
// "??" is a wildcard byte; a lone "?" is the byte 0x3F; a hex digit not followed by another
// is its high nibble with a zero low nibble; other characters are skipped.
size_t decode_piece(std::string_view piece, PatternStore& store, std::vector<uint64_t>& mask,
                    bool& any_wild) {
    // The bytes go straight to the end of the store's pool, so the caller has to note the pool's
    // size beforehand. The mask is only scratch space here, and the caller decides whether to keep
    // it.
    mask.clear();
    any_wild = false;
    size_t n = 0;
    auto push = [&](uint8_t byte, bool wild) {
        store.byte_pool.push_back(byte);
        // One mask bit stands for one byte, with a new word every 64 bytes: byte 70 is bit 6 of
        // the second word.
        if (n % 64 == 0) mask.push_back(0);
        if (wild) {
            mask.back() |= uint64_t{1} << (n % 64);
            any_wild = true;
        }
        ++n;
    };
    for (size_t i = 0; i < piece.size();) {
        const char c = piece[i];
        if (c == '?') {
            if (i + 1 < piece.size() && piece[i + 1] == '?') {
                push(0, true);
                i += 2;
            } else {
                push('?', false);
                i += 1;
            }
            continue;
        }
        const uint8_t hi = hex_value(c);
        if (hi == kNotHex) {
            ++i;
            continue;
        }
        // "4D5" gives 0x4D and 0x50, as the last digit has no partner.
        const uint8_t lo = i + 1 < piece.size() ? hex_value(piece[i + 1]) : kNotHex;
        if (lo == kNotHex) {
            push(static_cast<uint8_t>(hi << 4), false);
            i += 1;
        } else {
            push(static_cast<uint8_t>(hi << 4 | lo), false);
            i += 2;
        }
    }
    return n;
}

// A logical subsignature token: pairs of hex digits, or "?" and any character for 0.
bool decode_token(std::string_view token, std::vector<uint8_t>& out) {
    // An even length guarantees that token[i + 1] exists for each pair.
    if (token.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < token.size(); i += 2) {
        if (token[i] == '?') {
            out.push_back(0);
            continue;
        }
        const uint8_t hi = hex_value(token[i]), lo = hex_value(token[i + 1]);
        if (hi == kNotHex || lo == kNotHex) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// True for empty text as well, so a caller that needs digits has to test for emptiness itself.
bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return hex_value(c) != kNotHex; });
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests v * 10 + d against the limit without computing it, as that could overflow. For a
        // limit of 4294967295 and v = 429496729, a next digit of 5 passes and 6 is refused. The
        // limit must be at least 9, or max - d could wrap around.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

uint32_t target_bits(std::string_view field) {
    // A number is settled here and never looked up as a name; outside 1 to 30 it gives 0. The
    // table is not a plain shift: 8 gives 0x80, but 9 gives 0x200.
    if (auto n = parse_unsigned(field, UINT32_MAX))
        return *n >= 1 && *n <= 30 ? kTargetNumbers[*n] : 0;
    for (const auto& t : kTargetNames)
        if (t.name == field) return t.bits;
    return 0;
}

namespace {

// Reads "digest:size:name" for both the whole-file and the allowed-file tables; `into` selects
// which. The name runs to the end of the line, so it may itself contain colons.
void parse_digest_line(std::string_view raw, SignatureTables& set, DigestTables& into) {
    const std::string_view line = prepare(raw);
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) return;
    const std::string_view hash = trim_ascii(line.substr(0, c1));
    const std::string_view rest = line.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    // With a single colon, the text after it serves as both size and name: "digest:Foo" gets the
    // name "Foo" and, as that is no number, size 0.
    const std::string_view size_text = c2 == std::string_view::npos ? rest : rest.substr(0, c2);
    const std::string_view name_text = c2 == std::string_view::npos ? rest : rest.substr(c2 + 1);
    const std::string_view name = trim_unicode(name_text);
    if (name.empty()) return;
    const NameId id = set.names.add(name);  // pooled even when the digest turns out bad
    // An unreadable size such as "*" becomes 0, which makes the rule match on the digest alone.
    const auto size = parse_unsigned(trim_unicode(size_text), UINT32_MAX).value_or(0);
    add_digest_rule(into, hash, static_cast<uint32_t>(size), id);
}

}  // namespace

void parse_hash_line(std::string_view raw, SignatureTables& set) {
    parse_digest_line(raw, set, set.whole_file);
}

void parse_allowed_file_line(std::string_view raw, SignatureTables& set) {
    parse_digest_line(raw, set, set.allowed_files);
}

void parse_withdrawn_line(std::string_view raw, SignatureTables& set) {
    const std::string_view line = prepare(raw);
    // Without a colon, find returns npos and substr keeps the whole line as the name.
    const std::string_view name = trim_unicode(line.substr(0, line.find(':')));
    if (!name.empty()) set.withdrawn.emplace_back(name);
}

// Here the size comes first: "size:digest:name". The rules go to set.sections, apart from the
// whole-file digests.
void parse_section_line(std::string_view raw, SignatureTables& set) {
    const std::string_view line = prepare(raw);
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 + 1 == line.size()) return;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    const auto size = parse_unsigned(trim_unicode(line.substr(0, c1)), UINT32_MAX);
    // Unlike in a hash line, an unreadable size drops the line, before its name is pooled. A
    // written 0 is still accepted and means any size.
    if (!size) return;
    const std::string_view hash = trim_ascii(line.substr(c1 + 1, c2 - c1 - 1));
    const std::string_view name = trim_unicode(line.substr(c2 + 1));
    if (name.empty()) return;
    const NameId id = set.names.add(name);
    add_digest_rule(set.sections, hash, static_cast<uint32_t>(*size), id);
}

// Reads "name:target:offset:hex" and adds one PatternRule for each piece of the hex text between
// "*" signs. All pieces of a line share its name, target and offsets, and no rule records which
// other pieces belong to it.
void parse_body_line(std::string_view raw, SignatureTables& set) {
    const std::string_view line = prepare(raw);
    std::array<std::string_view, 4> f;
    if (split_fields(line, ':', f) < 4 || f[0].size() + 1 == line.size()) return;
    const std::string_view name = trim_unicode(f[0]);
    if (name.empty()) return;
    const uint32_t target = target_bits(trim_unicode(f[1]));

    std::string_view offset = trim_unicode(f[2]);
    // Whatever precedes the first sign is dropped: "EP+10,20" becomes "+10,20", hence a minimum of
    // 10 and a maximum of 20. A bare "*" has no sign and parses to 0 for both.
    if (const size_t sign = offset.find_first_of("+-"); sign != std::string_view::npos)
        offset = offset.substr(sign);
    // The third slot takes any surplus, so that "1,2,3" still yields a clean "2" as the second
    // bound.
    std::array<std::string_view, 3> bounds;
    const size_t nbounds = split_fields(offset, ',', bounds);
    const uint64_t min_offset = offset_minimum(trim_unicode(bounds[0]));
    const uint64_t max_offset =
        nbounds > 1 ? parse_unsigned(trim_unicode(bounds[1])).value_or(0) : 0;

    PatternStore& store = set.patterns;
    std::vector<uint64_t> mask;
    std::string_view hex = f[3];
    while (true) {
        // "4d5a*9000" gives two rules. After the last star find returns npos, so the piece is all
        // that remains; empty pieces, as from a leading star, add nothing.
        const size_t star = hex.find('*');
        const std::string_view piece = trim_unicode(hex.substr(0, star));
        if (!piece.empty()) {
            // Taken before decode_piece appends, so that it marks the piece's first byte.
            const uint64_t bytes_at = store.byte_pool.size();
            bool wild = false;
            const size_t n = decode_piece(piece, store, mask, wild);
            // Zero means the piece held neither a hex digit nor a "?"; nothing was added to the
            // byte pool then, so there is nothing to undo.
            if (n > 0) {
                PatternRule rule{};
                rule.min_offset = min_offset;
                rule.max_offset = max_offset;
                rule.bytes_at = bytes_at;
                rule.bytes_len = static_cast<uint32_t>(n);
                rule.mask_at = PatternRule::kNoMask;
                // Mask words are stored only for pieces with a wildcard; the others keep kNoMask
                // and take no space in the mask pool.
                if (wild) {
                    rule.mask_at = static_cast<uint32_t>(store.mask_pool.size());
                    store.mask_pool.append(mask.data(), mask.size());
                }
                rule.name = set.names.add(name);
                rule.target = target;
                // Most pieces are written as their bytes render: their text is not kept.
                if (PatternStore::renders_as(piece, store.bytes(rule), store.mask(rule))) {
                    // kRenderedText in the length marks a text that can be rebuilt from the bytes
                    // and mask. Both must already be set in the rule, as the comparison reads them
                    // through it.
                    rule.text_at = 0;
                    rule.text_len = PatternRule::kRenderedText;
                } else {
                    store.add_text(rule, piece);
                }
                store.rules.push_back(rule);
            }
        }
        if (star == std::string_view::npos) break;
        hex.remove_prefix(star + 1);
    }
}

// Fields are separated by ";": the name first, the expression third and the subsignatures from the
// fourth on. The second field is not used. The line is checked in full before anything is added to
// the set.
void parse_logical_line(std::string_view raw, SignatureTables& set) {
    const std::string_view line = trim_unicode(raw);
    // Only a "#" at the very start marks a comment here; one further on stays part of its field.
    if (line.empty() || line.front() == '#') return;
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t semi = line.find(';', start);
        fields.push_back(line.substr(start, semi == std::string_view::npos ? semi : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    const std::string_view name = trim_unicode(fields[0]);
    if (name.empty()) return;

    // Only a plain "&" list is accepted: "(0&1&2)" loses its outer brackets and gives 0, 1 and 2.
    // Terms such as "0|1" or "1>2" are no numbers and drop the line, as does a missing expression.
    std::string_view expr = fields.size() > 2 ? trim_unicode(fields[2]) : std::string_view{};
    while (!expr.empty() && expr.front() == '(')
        expr.remove_prefix(1);
    while (!expr.empty() && expr.back() == ')')
        expr.remove_suffix(1);
    std::vector<uint64_t> seen;
    for (size_t start = 0;;) {
        const size_t amp = expr.find('&', start);
        const auto n = parse_unsigned(
            trim_unicode(expr.substr(start, amp == std::string_view::npos ? amp : amp - start)));
        if (!n) return;
        seen.push_back(*n);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // A term named twice makes the line invalid; sorted, a repeat is a neighbour (a search per
    // term would make a long expression quadratic).
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return;

    LogicalStore& store = set.logical;
    // Both positions are noted before appending. The rule's bytes lie back to back in the pool and
    // are told apart by `count` successive lengths: "4d5a" and "90" add three bytes and the
    // lengths 2 and 1.
    const auto pool_start = static_cast<uint32_t>(store.pool.size());
    const auto first_len = static_cast<uint32_t>(store.lengths.size());
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    for (size_t i = 3; i < fields.size(); ++i) {
        std::string_view body = fields[i];
        // Text up to the first colon is dropped only if pure hex follows: "0:4d5a" becomes "4d5a",
        // while "4d5a:i" stays whole and then fails to decode.
        if (const size_t colon = body.find(':'); colon != std::string_view::npos) {
            const std::string_view after = body.substr(colon + 1);
            if (!after.empty() && all_hex(after)) body = after;
        }
        // A field may hold several tokens, each becoming a subsignature of its own. One that does
        // not decode is left out without dropping the line.
        for_each_unicode_token(body, [&](std::string_view token) {
            if (!decode_token(token, bytes)) return;
            store.pool.append(bytes.data(), bytes.size());
            store.lengths.push_back(static_cast<uint32_t>(bytes.size()));
            ++count;
        });
    }
    // No token decoded, so the pools are unchanged and the name has not been added either.
    if (count == 0) return;
    store.rules.push_back({set.names.add(name), count, pool_start, first_len});
}

// Takes the name from the first field and the text from the third; the second and anything after
// the third are ignored. "Foo:x:Invoice.EXE:9" gives the name "Foo" and the text "invoice.exe".
void parse_filename_line(std::string_view raw, SignatureTables& set) {
    const std::string_view line = prepare(raw);
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 + 1 == line.size()) return;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    const std::string_view name = trim_unicode(line.substr(0, c1));
    std::string_view text = line.substr(c2 + 1);
    text = trim_unicode(text.substr(0, text.find(':')));
    if (name.empty() || text.empty()) return;
    // The text is stored in lower case, so names compared with it must be lowered the same way.
    std::string lower = to_lower_unicode(text);
    set.filename_rules.push_back({std::move(lower), set.names.add(name)});
}

}  // namespace halvorne
