// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "db/signature_set.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"
#include "db/cvd.hpp"
#include "db/grammar.hpp"
#include "db/gzip.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

template <class Byte>
void put_varint(PodVector<Byte>& out, size_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<Byte>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<Byte>(v));
}

// Reads a varint of at most `max_bits` bits; false when it runs past `end` or is longer.
bool get_varint(const uint8_t*& p, const uint8_t* end, size_t& v, unsigned max_bits = 21) {
    v = 0;
    for (unsigned shift = 0; shift < max_bits; shift += 7) {
        if (p == end) return false;
        const uint8_t b = *p++;
        v |= size_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// Where a name's number lies: its longest run of decimal digits (the first of equal ones), of
// at most 9 digits and without a leading zero; `size` 0 when it has none. Names of one family
// differ mostly there ("Family-1234567-0", "Family-1234569-1").
struct NameNumber {
    size_t at = 0, size = 0;
    uint32_t value = 0;
};
NameNumber name_number(std::string_view name) {
    NameNumber best;
    const size_t n = name.size();
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(name[i] - '0') > 9) continue;
        size_t j = i + 1;
        while (j < n && static_cast<unsigned char>(name[j] - '0') <= 9)
            ++j;
        if (j - i > best.size && j - i <= 9 && (name[i] != '0' || j - i == 1)) {
            uint32_t v = 0;
            for (size_t k = i; k < j; ++k)
                v = v * 10 + static_cast<uint32_t>(name[k] - '0');
            best = {i, j - i, v};
        }
        i = j;
    }
    return best;
}

uint64_t zigzag(int64_t v) {
    return static_cast<uint64_t>(v) << 1 ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// How many bytes `a` and `b` begin with alike.
size_t shared_prefix(std::string_view a, std::string_view b) {
    size_t shared = 0;
    const size_t most = std::min(a.size(), b.size());
    while (shared < most && a[shared] == b[shared])
        ++shared;
    return shared;
}

// Appends the bytes that give `rest` after `last`: the length they share (shifted up by
// `tag_bits`, which the caller's tag fills), then the length and bytes of what follows.
void put_front_coded(PodVector<uint8_t>& out, std::string_view rest, std::string_view last,
                     unsigned tag_bits = 0) {
    const size_t shared = shared_prefix(rest, last);
    put_varint(out, shared << tag_bits);
    put_varint(out, rest.size() - shared);
    out.append(reinterpret_cast<const uint8_t*>(rest.data() + shared), rest.size() - shared);
}
// Reads what put_front_coded wrote after `last` into `out`; false when damaged.
bool get_front_coded(const uint8_t*& p, const uint8_t* end, std::string_view last,
                     std::string& out) {
    size_t shared = 0, rest = 0;
    if (!get_varint(p, end, shared) || !get_varint(p, end, rest) || shared > last.size() ||
        rest > static_cast<size_t>(end - p))
        return false;
    out.assign(last.substr(0, shared));
    out.append(reinterpret_cast<const char*>(p), rest);
    p += rest;
    return true;
}

// Name `k` of the block at [p, end); empty when the block is damaged there. The first name is
// stored whole; each other one after a varint head: even, the name front-coded against the one
// before (head / 2 bytes shared, then the length and bytes of the rest); odd, the name before
// with its number moved by zigzag(head / 2) and what follows the number front-coded against
// what followed it.
std::string name_in_block(const uint8_t* p, const uint8_t* end, size_t k) {
    std::string name, rest;
    size_t first = 0;
    if (!get_varint(p, end, first) || first > static_cast<size_t>(end - p)) return {};
    name.assign(reinterpret_cast<const char*>(p), first);
    p += first;
    // The number of `name`, once known: a name that moved the number keeps it where it was
    // (that is where its own longest run lies, or it would not have been coded so).
    NameNumber number;
    bool known = false;
    for (size_t i = 1; i <= k; ++i) {
        size_t head = 0;
        if (!get_varint(p, end, head, 42)) return {};
        if (!(head & 1)) {
            const size_t shared = head >> 1;
            size_t more = 0;
            if (shared > name.size() || !get_varint(p, end, more) ||
                more > static_cast<size_t>(end - p))
                return {};
            name.resize(shared);
            name.append(reinterpret_cast<const char*>(p), more);
            p += more;
            known = false;
            continue;
        }
        if (!known) number = name_number(name);
        const int64_t value = int64_t{number.value} + unzigzag(head >> 1);
        if (number.size == 0 || value < 0 || value > 999999999) return {};
        if (!get_front_coded(p, end, std::string_view(name).substr(number.at + number.size), rest))
            return {};
        char digits[10];
        const auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        name.resize(number.at);
        name.append(digits, digits_end);
        name += rest;
        if (name.size() > NamePool::kMaxNameBytes) return {};
        number = {number.at, static_cast<size_t>(digits_end - digits),
                  static_cast<uint32_t>(value)};
        known = true;
    }
    return name;
}

// The front-coded bytes of a packed block [p, end), inflated into `out`; false when damaged.
bool unpack_block(const uint8_t* p, const uint8_t* end, std::vector<uint8_t>& out,
                  const uint8_t*& data, size_t& size) {
    size_t head = 0;
    if (!get_varint(p, end, head, 35)) return false;
    size = head >> 1;
    // No block holds more than its names, each at most 65535 bytes and two short lengths.
    if (size > NamePool::kBlock * (NamePool::kMaxNameBytes + 8)) return false;
    if (head & 1) {  // stored as it is
        if (size > static_cast<size_t>(end - p)) return false;
        data = p;
        return true;
    }
    if (out.size() < size) out.resize(size);
    if (!inflate_block({p, static_cast<size_t>(end - p)}, out.data(), size)) return false;
    data = out.data();
    return true;
}

// Appends block [in, in + n) to `out` packed: deflated, or stored where that is no smaller.
void pack_block(const uint8_t* from, size_t n, std::vector<uint8_t>& buf, PodVector<uint8_t>& out) {
    buf.clear();
    // Names are deflated at the start that loads them: at the faster level (as small, give or
    // take a percent, on their codes).
    const bool deflated = deflate_block(from, n, buf, DeflateLevel::Fast);
    put_varint(out, n << 1 | (deflated ? 0 : 1));
    if (deflated)
        out.append(buf.data(), buf.size());
    else
        out.append(from, n);
}

}  // namespace

NameId NamePool::add(std::string_view name) {
    name = name.substr(0, kMaxNameBytes);
    const auto id = static_cast<NameId>(count_++);
    const NameNumber is = name_number(name);
    if (id % kBlock == 0) {
        blocks_.push_back(static_cast<uint32_t>(pool_.size()));
        put_varint(pool_, name.size());
        pool_.append(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    } else {
        // The next number of the family when the name is the one before with another number
        // (and maybe another ending), else front-coded.
        const NameNumber was{last_number_at_, last_number_size_, last_number_};
        if (was.size > 0 && is.size > 0 && was.at == is.at &&
            name.substr(0, is.at) == std::string_view(last_).substr(0, was.at)) {
            put_varint(pool_, 1 | zigzag(int64_t{is.value} - int64_t{was.value}) << 1);
            put_front_coded(pool_, name.substr(is.at + is.size),
                            std::string_view(last_).substr(was.at + was.size));
        } else {
            put_front_coded(pool_, name, last_, 1);  // an even head
        }
    }
    last_.assign(name);
    last_number_at_ = is.at, last_number_size_ = is.size, last_number_ = is.value;
    return id;
}

std::string NamePool::name_of(NameId id) const {
    const size_t block = id / kBlock;
    if (id >= count_ || block >= blocks_.size()) return {};
    const size_t start = blocks_[block];
    const size_t stop = block + 1 < blocks_.size() ? blocks_[block + 1] : pool_.size();
    if (start > stop || stop > pool_.size()) return {};
    const uint8_t* p = pool_.data() + start;
    const uint8_t* end = pool_.data() + stop;
    if (packed_) {
        thread_local std::vector<uint8_t> buf;
        size_t size = 0;
        if (!unpack_block(p, end, buf, p, size)) return {};
        end = p + size;
    }
    std::string name = name_in_block(p, end, id % kBlock);
    return is_valid_utf8(name) ? name : std::string{};
}

void NamePool::shrink_to_fit(unsigned threads) {
    last_ = std::string{};
    if (packed_) return;
    // Contiguous runs of blocks, one per thread, joined in order.
    const size_t n = blocks_.size();
    threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(n, 1)));
    std::vector<PodVector<uint8_t>> out(threads);
    std::vector<std::vector<uint32_t>> starts(threads);
    auto pack = [&](unsigned t) {
        std::vector<uint8_t> buf;
        for (size_t b = n * t / threads; b < n * (t + 1) / threads; ++b) {
            const size_t from = blocks_[b], to = b + 1 < n ? blocks_[b + 1] : pool_.size();
            starts[t].push_back(static_cast<uint32_t>(out[t].size()));
            pack_block(pool_.data() + from, to - from, buf, out[t]);
        }
    };
    for_each_index(threads, threads, [&](size_t t) { pack(static_cast<unsigned>(t)); });
    PodVector<uint8_t> pool;
    PodVector<uint32_t> blocks;
    for (unsigned t = 0; t < threads; ++t) {
        for (uint32_t s : starts[t])
            blocks.push_back(static_cast<uint32_t>(pool.size() + s));
        pool.append(out[t].data(), out[t].size());
    }
    pool.shrink_to_fit();
    blocks.shrink_to_fit();
    pool_ = std::move(pool);
    blocks_ = std::move(blocks);
    packed_ = 1;
}

namespace {

// Byte 70 is bit 6 of word 1. An empty mask means no wildcards, so callers need not test for one.
bool wildcard_at(std::span<const uint64_t> mask, size_t i) {
    return !mask.empty() && ((mask[i / 64] >> (i % 64)) & 1);
}

// Lower-case hex of the bytes, "??" for each wildcard byte.
std::string render(std::span<const uint8_t> bytes, std::span<const uint64_t> mask) {
    std::string out = hex_lower(bytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        if (wildcard_at(mask, i)) out[2 * i] = out[2 * i + 1] = '?';
    return out;
}

}  // namespace

bool PatternStore::renders_as(std::string_view piece, std::span<const uint8_t> bytes,
                              std::span<const uint64_t> mask) {
    // The length test avoids rendering pieces that cannot match. A piece written in upper-case hex
    // does not match, so its text has to be stored.
    return piece.size() == 2 * bytes.size() && piece == render(bytes, mask);
}

namespace {

// Packed piece texts: a byte below 0x80 is that character; 0x80 alone is followed by one
// character of 0x80 or above, as it is; 0x80 | n (n of 2 to 63) is followed by the n bytes of n
// lower-case hex pairs, each XORed with text_mask(its place in the run); 0xC0 is followed by
// two varints, where in the piece's bytes and how many of them are written there as lower-case
// hex pairs. Most of a text is its bytes: it refers to them instead of holding them again.
constexpr unsigned kMinHexRun = 2, kMaxHexRun = 63, kMinReferredRun = 3;
constexpr uint8_t kReferredRun = 0xC0;

uint8_t text_mask(size_t i) {
    return static_cast<uint8_t>(0xA7 + 61 * i);
}

int lower_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The run of whole lower-case hex pairs at the start of `s`, in pairs.
size_t hex_pairs(std::string_view s) {
    size_t n = 0;
    while (2 * n + 1 < s.size() && lower_hex(s[2 * n]) >= 0 && lower_hex(s[2 * n + 1]) >= 0)
        ++n;
    return n;
}

}  // namespace

void PatternStore::add_text(PatternRule& r, std::string_view piece) {
    r.text_at = text_pool.size();
    const std::span<const uint8_t> own = bytes(r);
    size_t from = 0;  // where in the piece's bytes the last run referred to ended
    std::vector<uint8_t> run;
    while (!piece.empty()) {
        const size_t n = hex_pairs(piece);
        if (n >= kMinReferredRun) {
            run.resize(n);
            for (size_t i = 0; i < n; ++i)
                run[i] = static_cast<uint8_t>(lower_hex(piece[2 * i]) << 4 |
                                              lower_hex(piece[2 * i + 1]));
            // Usually right where the last run ended (or after the wildcards between them).
            auto found =
                from + n <= own.size() && std::memcmp(own.data() + from, run.data(), n) == 0
                    ? own.begin() + static_cast<ptrdiff_t>(from)
                    : std::search(own.begin() + static_cast<ptrdiff_t>(from), own.end(),
                                  run.begin(), run.end());
            if (found == own.end())
                found = std::search(own.begin(), own.end(), run.begin(), run.end());
            if (found != own.end()) {
                const auto at = static_cast<size_t>(found - own.begin());
                text_pool.push_back(static_cast<char>(kReferredRun));
                put_varint(text_pool, at);
                put_varint(text_pool, n);
                from = at + n;
                piece.remove_prefix(2 * n);
                continue;
            }
        }
        if (n >= kMinHexRun) {
            const size_t take = std::min<size_t>(n, kMaxHexRun);
            text_pool.push_back(static_cast<char>(0x80 | take));
            for (size_t i = 0; i < take; ++i) {
                const int b = lower_hex(piece[2 * i]) << 4 | lower_hex(piece[2 * i + 1]);
                text_pool.push_back(static_cast<char>(static_cast<uint8_t>(b) ^ text_mask(i)));
            }
            piece.remove_prefix(2 * take);
            continue;
        }
        if (static_cast<uint8_t>(piece.front()) >= 0x80)
            text_pool.push_back(static_cast<char>(0x80));
        text_pool.push_back(piece.front());
        piece.remove_prefix(1);
    }
    r.text_len = static_cast<uint32_t>(text_pool.size() - r.text_at);
}

std::string PatternStore::text(const PatternRule& r) const {
    if (r.text_len == PatternRule::kRenderedText) return render(bytes(r), mask(r));
    const uint64_t part = r.text_at >> PatternRule::kTextPartShift;
    std::span<const char> pool{text_pool.data(), text_pool.size()};
    if (part > 0) pool = part <= text_parts.size() ? text_parts[part - 1] : std::span<const char>{};
    const uint64_t at = r.text_at & ((uint64_t{1} << PatternRule::kTextPartShift) - 1);
    if (at > pool.size() || r.text_len > pool.size() - at) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(pool.data() + at);
    const uint8_t* end = p + r.text_len;
    std::string out;
    while (p < end) {
        const uint8_t c = *p++;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c == kReferredRun) {
            const std::span<const uint8_t> own = bytes(r);
            size_t from = 0, n = 0;
            if (!get_varint(p, end, from, 35) || !get_varint(p, end, n, 35) || from > own.size() ||
                n > own.size() - from)
                return {};
            out += hex_lower(own.subspan(from, n));
            continue;
        }
        const size_t n = c & 0x7F;
        if (n == 0) {  // one character of 0x80 or above
            if (p == end) return {};
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        if (n > static_cast<size_t>(end - p)) return {};
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = p[i] ^ text_mask(i);
            out.push_back(kHexDigits[b >> 4]);
            out.push_back(kHexDigits[b & 15]);
        }
        p += n;
    }
    return out;
}

namespace {

// On a little-endian machine the swap makes integer order equal byte order. Unswapped, a digest
// starting 00 and ending its word with 02 would sort above one starting 01 00, and the tables
// would contradict the prefix index.
uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Bytewise order of two digests, compared eight bytes at a time.
template <size_t N>
int compare_digests(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) {
    // N has to be a multiple of eight, as 16 and 32 are, or the last load would run past the
    // digest.
    for (size_t i = 0; i < N; i += 8) {
        const uint64_t x = load_be64(a.data() + i), y = load_be64(b.data() + i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Names take no part in the order. Among records with equal digest and size a lookup returns
// whichever the sort put first, not necessarily the one loaded first.
template <class Rule>
bool sized_less(const Rule& a, const Rule& b) {
    const int c = compare_digests(a.digest, b.digest);
    return c < 0 || (c == 0 && a.size < b.size);
}
template <class Rule>
bool digest_less(const Rule& a, const Rule& b) {
    return compare_digests(a.digest, b.digest) < 0;
}

uint32_t prefix_of(const uint8_t* digest) {
    return uint32_t{digest[0]} << 8 | digest[1];
}

// The bytes an unsigned value up to `max` needs (at least one).
unsigned bytes_for(uint64_t max) {
    unsigned n = 1;
    while (n < 8 && (max >> (8 * n)) != 0)
        ++n;
    return n;
}

uint32_t load_le(const uint8_t* p, unsigned n) {
    uint32_t v = 0;
    std::memcpy(&v, p, n);  // little-endian
    return v;
}

// Moves the records into 256 buckets by their first digest byte, in place; returns the bucket
// bounds. The buckets are then small enough to sort inside the cache, and independently.
template <class Rule>
std::array<size_t, 257> partition_by_first_byte(Rule* first, Rule* last) {
    std::array<size_t, 257> start{};
    size_t count[256] = {};
    for (Rule* r = first; r != last; ++r)
        ++count[r->digest[0]];
    for (int b = 0; b < 256; ++b)
        start[b + 1] = start[b] + count[b];
    size_t next[256];
    for (int b = 0; b < 256; ++b)
        next[b] = start[b];
    for (int b = 0; b < 256; ++b) {
        // Each swap puts one record into its own bucket and leaves next[b] in place, so the record
        // swapped in is examined next. First bytes 2, 0, 1 become 1, 0, 2 and then 0, 1, 2.
        // Buckets before b are already complete, so a misplaced record belongs to a later one.
        while (next[b] < start[b + 1]) {
            Rule& r = first[next[b]];
            const uint8_t home = r.digest[0];
            if (home == b) {
                ++next[b];
            } else {
                std::swap(r, first[next[home]++]);
            }
        }
    }
    return start;
}

using Job = std::function<void()>;

// Runs the jobs on `threads` threads (the caller's included), in any order.
void run_jobs(const std::vector<Job>& jobs, unsigned threads) {
    for_each_index(jobs.size(), threads, [&](size_t i) { jobs[i](); });
}

// Adds the jobs that sort one table: a partition job whose bucket sorts become `later` jobs.
template <class Rule, class Less>
void add_sort_jobs(PodVector<Rule>& table, Less less, std::vector<Job>& now,
                   std::vector<std::vector<Job>>& later) {
    // Each table has its own list, filled only by its partition job, so no lock is needed.
    later.emplace_back();
    std::vector<Job>& buckets = later.back();
    now.push_back([&table, less, &buckets] {
        // The sort jobs capture this raw pointer, so the table must not be resized until they have
        // run.
        Rule* first = table.begin();
        const auto bounds = partition_by_first_byte(first, table.end());
        for (int b = 0; b < 256; ++b) {
            if (bounds[b + 1] - bounds[b] > 1)
                buckets.push_back(
                    [=] { std::sort(first + bounds[b], first + bounds[b + 1], less); });
        }
    });
}

// Sorts every table of every family, spreading the work over `threads` threads.
void sort_digest_tables(std::initializer_list<DigestTables*> families, unsigned threads) {
    // Equal digests keep their load order (their names' order): a lookup then finds the rule
    // loaded first, whichever way the tables were built.
    auto by_key = [](const auto& a, const auto& b) {
        return sized_less(a, b) || (!sized_less(b, a) && a.name < b.name);
    };
    auto by_digest = [](const auto& a, const auto& b) {
        return digest_less(a, b) || (!digest_less(b, a) && a.name < b.name);
    };
    std::vector<Job> partitions;
    std::vector<std::vector<Job>> buckets;
    buckets.reserve(4 * families.size());  // the partition jobs keep pointers into it
    for (DigestTables* t : families) {
        add_sort_jobs(t->md5_sized.building(), by_key, partitions, buckets);
        add_sort_jobs(t->md5_any.building(), by_digest, partitions, buckets);
        add_sort_jobs(t->sha256_sized.building(), by_key, partitions, buckets);
        add_sort_jobs(t->sha256_any.building(), by_digest, partitions, buckets);
    }
    run_jobs(partitions, threads);
    std::vector<Job> sorts;
    for (auto& list : buckets)
        for (auto& job : list)
            sorts.push_back(std::move(job));
    run_jobs(sorts, threads);
}

}  // namespace

template <class Rule>
void DigestTable<Rule>::pack() {
    if (packed_) return;
    const size_t n = building_.size();
    uint32_t max_size = 0;
    NameId max_name = 0;
    for (const Rule& r : building_) {
        if constexpr (kSized) max_size = std::max(max_size, r.size);
        max_name = std::max(max_name, r.name);
    }
    const bool indexed = n >= kPrefixIndexMin;
    shape_ =
        (indexed ? 2u : 0u) | (kSized ? bytes_for(max_size) : 0u) << 8 | bytes_for(max_name) << 16;
    prefix_start_.clear();
    if (indexed) {
        prefix_start_.assign(65537, 0);
        for (const Rule& r : building_)
            ++prefix_start_[prefix_of(r.digest.data()) + 1];
        for (size_t p = 1; p < prefix_start_.size(); ++p)
            prefix_start_[p] += prefix_start_[p - 1];
    }
    // Narrower records over the wide ones, front to back: record i is written no further on
    // than it was read from.
    const size_t w = width();
    const unsigned cut = strip(), size_n = size_bytes(), name_n = name_bytes();
    auto* out = reinterpret_cast<uint8_t*>(building_.data());
    for (size_t i = 0; i < n; ++i) {
        const Rule r = building_[i];
        uint8_t* at = out + i * w;
        std::memcpy(at, r.digest.data() + cut, kDigest - cut);
        at += kDigest - cut;
        if constexpr (kSized) {
            std::memcpy(at, &r.size, size_n);
            at += size_n;
        }
        std::memcpy(at, &r.name, name_n);
    }
    records_ = PodVector<uint8_t>::from_bytes_of(std::move(building_));
    records_.resize(n * w);
    records_.shrink_to_fit();
    count_ = n;
    packed_ = 1;
}

template <class Rule>
bool DigestTable<Rule>::consistent() const {
    if (!packed_ || strip() > 2 || size_bytes() > 4 || name_bytes() > 4 ||
        (kSized ? size_bytes() == 0 : size_bytes() != 0) || name_bytes() == 0)
        return false;
    if (count_ > records_.size() / width() || records_.size() != count_ * width()) return false;
    if (strip() == 0) return prefix_start_.empty();
    return prefix_start_.size() == 65537 && prefix_start_[0] == 0 && prefix_start_[65536] == count_;
}

template <class Rule>
Rule DigestTable<Rule>::unpack(size_t i, uint32_t prefix) const {
    Rule r{};
    const unsigned cut = strip();
    const uint8_t* at = records_.data() + i * width();
    if (cut == 2) r.digest[0] = static_cast<uint8_t>(prefix >> 8), r.digest[1] = prefix & 0xFF;
    std::memcpy(r.digest.data() + cut, at, kDigest - cut);
    at += kDigest - cut;
    if constexpr (kSized) {
        r.size = load_le(at, size_bytes());
        at += size_bytes();
    }
    r.name = load_le(at, name_bytes());
    return r;
}

template <class Rule>
std::optional<NameId> DigestTable<Rule>::find(Digest d, uint64_t size) const {
    if (count_ == 0 || !consistent()) return std::nullopt;
    const unsigned cut = strip(), size_n = kSized ? size_bytes() : 0;
    const size_t w = width(), tail = kDigest - cut;
    size_t first = 0, end = count_;
    if (cut == 2) {
        const uint32_t p = prefix_of(d.data());
        first = prefix_start_[p];
        end = std::max<size_t>(first, std::min<size_t>(prefix_start_[p + 1], count_));
    }
    const auto wanted = static_cast<uint32_t>(size);
    // Negative, zero or positive as record i sorts before, at or after the digest (and size).
    auto order = [&](size_t i) {
        const uint8_t* at = records_.data() + i * w;
        const int c = std::memcmp(at, d.data() + cut, tail);
        if (c != 0 || !kSized) return c;
        const uint32_t s = load_le(at + tail, size_n);
        return s < wanted ? -1 : s > wanted ? 1 : 0;
    };
    // The first record not before it: equal ones keep load order, so that is the first loaded.
    for (size_t last = end; first < last;) {
        const size_t mid = first + (last - first) / 2;
        if (order(mid) < 0)
            first = mid + 1;
        else
            last = mid;
    }
    if (first >= end || order(first) != 0) return std::nullopt;
    return load_le(records_.data() + first * w + tail + size_n, name_bytes());
}

template class DigestTable<SizedDigestRule<16>>;
template class DigestTable<AnySizeDigestRule<16>>;
template class DigestTable<SizedDigestRule<32>>;
template class DigestTable<AnySizeDigestRule<32>>;

void DigestTables::sort() {
    sort_digest_tables({this}, 1);
    pack();
}

void DigestTables::pack() {
    md5_sized.pack();
    md5_any.pack();
    sha256_sized.pack();
    sha256_any.pack();
}

// Only lengths are stored, so the start is the sum of those before i. With lengths 4, 6 and 3,
// subsignature 2 starts 10 bytes after pool_start.
std::span<const uint8_t> LogicalStore::sub(const LogicalRule& r, uint32_t i) const {
    size_t start = r.pool_start;
    for (uint32_t k = 0; k < i; ++k)
        start += lengths[r.first_len + k];
    return {pool.data() + start, lengths[r.first_len + i]};
}

// std::less<> lets the view be compared with the stored strings without building a string for each
// lookup.
bool SignatureTables::is_withdrawn(std::string_view name) const {
    return std::binary_search(withdrawn.begin(), withdrawn.end(), name, std::less<>{});
}

std::string SignatureTables::name_of(NameId id) const {
    if (parts.empty()) return names.name_of(id);
    // The last part whose names start at or before the id.
    auto it = std::upper_bound(parts.begin(), parts.end(), id,
                               [](NameId v, const Part& p) { return v < p.name_base; });
    if (it == parts.begin()) return {};
    --it;
    return it->tables->names.name_of(id - it->name_base);
}

const MappedFile* SignatureTables::damaged_backing() const {
    if (backing && backing->damaged()) return backing.get();
    for (const Part& p : parts)
        if (const MappedFile* m = p.tables->damaged_backing()) return m;
    return nullptr;
}

DigestView::DigestView(const SignatureTables& set, DigestTables SignatureTables::*family)
    : set_(set), family_(family) {}

template <class Find>
std::optional<NameId> DigestView::first(Find&& find) const {
    if (auto id = find(set_.*family_)) return id;
    for (const SignatureTables::Part& p : set_.parts)
        if (auto id = find(*p.tables.*family_)) return *id + p.name_base;
    return std::nullopt;
}

std::optional<NameId> DigestView::find_md5(std::span<const uint8_t, 16> d, uint64_t size) const {
    return first([&](const DigestTables& t) { return t.find_md5(d, size); });
}
std::optional<NameId> DigestView::find_md5_any(std::span<const uint8_t, 16> d) const {
    return first([&](const DigestTables& t) { return t.find_md5_any(d); });
}
std::optional<NameId> DigestView::find_sha256(std::span<const uint8_t, 32> d, uint64_t size) const {
    return first([&](const DigestTables& t) { return t.find_sha256(d, size); });
}
std::optional<NameId> DigestView::find_sha256_any(std::span<const uint8_t, 32> d) const {
    return first([&](const DigestTables& t) { return t.find_sha256_any(d); });
}
size_t DigestView::count() const {
    size_t n = 0;
    each([&](const DigestTables& t) { n += t.count(); });
    return n;
}
bool DigestView::has_md5() const {
    bool any = false;
    each([&](const DigestTables& t) { any |= !t.md5_sized.empty() || !t.md5_any.empty(); });
    return any;
}
bool DigestView::has_sha256() const {
    bool any = false;
    each([&](const DigestTables& t) { any |= !t.sha256_sized.empty() || !t.sha256_any.empty(); });
    return any;
}

void PatternRules::serve_parts(std::span<const std::span<const PatternRule>> parts,
                               std::span<const NameId> name_bases, std::span<const Base> bases) {
    parts_.clear();
    count_ = 0;
    if (parts.size() != bases.size() || parts.size() != name_bases.size()) return;
    uint64_t next = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (bases[k].first_rule != next) {
            parts_.clear();
            return;
        }
        parts_.push_back({parts[k], bases[k], name_bases[k]});
        next += parts[k].size();
    }
    count_ = next;
}

void attach_parts(SignatureTables& set, std::vector<std::shared_ptr<const SignatureTables>> parts) {
    set.parts.clear();
    set.patterns.text_parts.clear();
    set.patterns.mask_parts.clear();
    std::vector<std::span<const PatternRule>> rules;
    std::vector<NameId> name_bases;
    NameId base = 0;
    for (auto& p : parts) {
        set.patterns.text_parts.emplace_back(p->patterns.text_pool.data(),
                                             p->patterns.text_pool.size());
        set.patterns.mask_parts.push_back(p->patterns.mask_pool.span());
        rules.push_back(p->patterns.rules.own().span());
        name_bases.push_back(base);
        const auto next = static_cast<NameId>(base + p->names.size());
        set.parts.push_back({std::move(p), base});
        base = next;
    }
    const auto& bases = set.patterns.part_bases;
    set.patterns.rules.serve_parts(rules, name_bases, bases.span());
    // The literal and logical rules, numbered over the whole.
    set.literal_index.clear();
    set.logical.rules.clear();
    set.logical.lengths.clear();
    if (bases.size() != set.parts.size()) return;
    size_t literals = 0, logical = 0, lengths = 0;
    for (const auto& p : set.parts) {
        literals += p.tables->literal_index.size();
        logical += p.tables->logical.rules.size();
        lengths += p.tables->logical.lengths.size();
    }
    set.literal_index.reserve(literals);
    set.logical.rules.reserve(logical);
    set.logical.lengths.reserve(lengths);
    for (size_t k = 0; k < set.parts.size(); ++k) {
        const SignatureTables& p = *set.parts[k].tables;
        for (uint32_t i : p.literal_index)
            set.literal_index.push_back(static_cast<uint32_t>(i + bases[k].first_rule));
        for (LogicalRule r : p.logical.rules) {
            r.name += set.parts[k].name_base;
            r.pool_start += static_cast<uint32_t>(bases[k].logical_bytes);
            r.first_len += static_cast<uint32_t>(bases[k].lengths);
            set.logical.rules.push_back(r);
        }
        set.logical.lengths.append(p.logical.lengths.data(), p.logical.lengths.size());
    }
}

SignatureTables compose_tables(std::vector<std::shared_ptr<const SignatureTables>> parts) {
    SignatureTables set;
    NameId name_base = 0;
    uint64_t bytes_base = 0, logical_base = 0, lengths_base = 0;
    uint32_t rules_base = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        const SignatureTables& p = *parts[k];
        set.patterns.byte_pool.append(p.patterns.byte_pool.data(), p.patterns.byte_pool.size());
        set.logical.pool.append(p.logical.pool.data(), p.logical.pool.size());
        set.patterns.part_bases.push_back({rules_base, bytes_base, logical_base, lengths_base});
        for (const FilenameRule& r : p.filename_rules)
            set.filename_rules.push_back({r.text, r.name + name_base});
        set.withdrawn.insert(set.withdrawn.end(), p.withdrawn.begin(), p.withdrawn.end());
        set.database_names.insert(set.database_names.end(), p.database_names.begin(),
                                  p.database_names.end());
        auto& c = set.counts;
        c.hash += p.counts.hash;
        c.section += p.counts.section;
        c.pattern += p.counts.pattern;
        c.logical += p.counts.logical;
        c.name += p.counts.name;
        c.allowed_files += p.counts.allowed_files;
        name_base += static_cast<NameId>(p.names.size());
        bytes_base += p.patterns.byte_pool.size();
        logical_base += p.logical.pool.size();
        lengths_base += p.logical.lengths.size();
        rules_base += static_cast<uint32_t>(p.patterns.rules.size());
    }
    std::sort(set.withdrawn.begin(), set.withdrawn.end());
    set.withdrawn.erase(std::unique(set.withdrawn.begin(), set.withdrawn.end()),
                        set.withdrawn.end());
    auto& c = set.counts;
    c.total = c.hash + c.section + c.pattern + c.logical + c.name;
    c.withdrawn = set.withdrawn.size();
    attach_parts(set, std::move(parts));
    return set;
}

Result<SignatureTables> load_databases(const std::vector<fs::path>& paths) {
    const auto started = std::chrono::steady_clock::now();
    SignatureTables set;
    for (const fs::path& path : paths) {
        set.database_names.push_back(lossy_utf8(path.filename().native()));
        auto file = open_cvd(path);
        if (!file) return unexpected(file.error());
        auto walked = for_each_signature_member(*file, [&](SignatureKind kind, MemberLines& lines) {
            void (*parse)(std::string_view, SignatureTables&) = nullptr;
            switch (kind) {
                case SignatureKind::Hash:
                    parse = parse_hash_line;
                    break;
                case SignatureKind::Section:
                    parse = parse_section_line;
                    break;
                case SignatureKind::Body:
                    parse = parse_body_line;
                    break;
                case SignatureKind::Logical:
                    parse = parse_logical_line;
                    break;
                case SignatureKind::FileName:
                    parse = parse_filename_line;
                    break;
                case SignatureKind::AllowedFile:
                    parse = parse_allowed_file_line;
                    break;
                case SignatureKind::Withdrawn:
                    parse = parse_withdrawn_line;
                    break;
            }
            while (true) {
                auto line = lines.next();
                if (!line) return Status(unexpected(line.error()));
                if (!*line) return Status{};
                parse(**line, set);
            }
        });
        if (!walked) return unexpected(walked.error());
    }

    const auto parsed = std::chrono::steady_clock::now();
    const auto& rules = set.patterns.rules;
    for (size_t i = 0; i < rules.size(); ++i)
        if (!rules[i].has_mask() && rules[i].bytes_len >= 4)
            set.literal_index.push_back(static_cast<uint32_t>(i));

    // Tables and buckets are independent; sorting them side by side changes no result. The
    // names are packed meanwhile, on the processors the sort leaves.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    {
        std::jthread names([&] { set.names.shrink_to_fit(std::clamp(cores - 2, 1u, 4u)); });
        sort_digest_tables({&set.whole_file, &set.sections, &set.allowed_files}, 2);
    }
    set.whole_file.pack();
    set.sections.pack();
    set.allowed_files.pack();
    std::sort(set.withdrawn.begin(), set.withdrawn.end());
    set.withdrawn.erase(std::unique(set.withdrawn.begin(), set.withdrawn.end()),
                        set.withdrawn.end());

    const auto sorted = std::chrono::steady_clock::now();
    auto& c = set.counts;
    c.hash = set.whole_file.count();
    c.section = set.sections.count();
    c.pattern = set.patterns.rules.size();
    c.logical = set.logical.rules.size();
    c.name = set.filename_rules.size();
    c.total = c.hash + c.section + c.pattern + c.logical + c.name;
    c.allowed_files = set.allowed_files.count();
    c.withdrawn = set.withdrawn.size();
    const auto finished = std::chrono::steady_clock::now();
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    set.load_seconds = secs(finished - started);
    log::debug("halvorne::db", "loaded {} rules from {} files in {:.3}s: parse {:.3}s, sort {:.3}s",
               c.total, paths.size(), set.load_seconds, secs(parsed - started),
               secs(sorted - parsed));
    return set;
}

}  // namespace halvorne
