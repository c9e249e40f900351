// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The signature tables: a name pool, flat sorted digest tables, pattern, logical and file-name
// rules, counts and the load time. Built once by load_databases, immutable after that; the
// detection engine compiles its matchers over them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/mapped_file.hpp"
#include "core/pod_vector.hpp"

namespace halvorne {

using NameId = uint32_t;

// Names stored once each, addressed by entry index. Names come in long runs of one family
// that differ in their number ("Family-1234567-0", "Family-1234569-1"), so they are coded in
// blocks of kBlock against the name before: the first name of a block whole, each other one as
// the name before with its number moved by a small step and another ending, or else as the
// length it shares with the name before and the rest. Once the pool is complete
// (shrink_to_fit), each block is deflated on its own: the codes of a family's names are much
// alike, and pack into about a byte a name. A name is then read by inflating its block, a few
// microseconds.
class NamePool {
  public:
    static constexpr size_t kMaxNameBytes = 65535;
    static constexpr size_t kBlock = 1024;

    // Appends `name` (cut to 65535 bytes, even inside a character) and returns its id; only
    // before shrink_to_fit.
    NameId add(std::string_view name);
    // The name, or empty text for an unknown id, a damaged entry or invalid UTF-8.
    std::string name_of(NameId id) const;
    size_t size() const { return count_; }
    // Bytes held by the pool and its block table.
    size_t bytes() const { return pool_.size() + blocks_.size() * sizeof(uint32_t); }
    // Completes the pool: its blocks deflated, on up to `threads` threads. Names can no
    // longer be added.
    void shrink_to_fit(unsigned threads = 1);

  private:
    PodVector<uint8_t> pool_;     // the blocks; once packed, each is varint(size << 1 | stored)
                                  // and its deflated (or, when stored, front-coded) bytes
    PodVector<uint32_t> blocks_;  // where each block starts in pool_
    uint64_t count_ = 0;
    uint64_t packed_ = 0;  // 1 once the blocks are deflated
    std::string last_;     // the name added last (while adding)
    // Where its number lies (while adding): at, digits, value.
    size_t last_number_at_ = 0, last_number_size_ = 0;
    uint32_t last_number_ = 0;
    friend struct NamePoolTestAccess;

  public:
    // The fields that make the pool (`self` this type, const or not), for whoever stores it:
    // `a(fields...)`.
    template <class A, class Self>
    static void stored_fields(A& a, Self& self) {
        a(self.pool_, self.blocks_, self.count_, self.packed_);
    }
};

template <size_t N>
struct SizedDigestRule {
    std::array<uint8_t, N> digest;
    uint32_t size;
    NameId name;
};
template <size_t N>
struct AnySizeDigestRule {
    std::array<uint8_t, N> digest;
    NameId name;
};

// One table of digest rules (`Rule`: a sized or any-size rule of an N-byte digest). Built as
// records (add, then sorted in place through building()), then packed (pack): sorted by digest
// (bytewise), then size, then name, each record the digest without the two bytes that the
// table's prefix index implies (tables of 4096 records or more; smaller ones are searched whole
// and keep them), then the size (sized tables) and the name, each in as few bytes as the
// table's largest needs. Lookups and iteration read the packed form, which is what a compiled
// file holds.
template <class Rule>
class DigestTable {
  public:
    static constexpr size_t kDigest = std::tuple_size_v<decltype(Rule::digest)>;
    static constexpr bool kSized = requires(Rule r) { r.size; };
    using Digest = std::span<const uint8_t, kDigest>;

    // Adds a record; only before pack.
    void add(const Rule& r) { building_.push_back(r); }
    // The records added so far, for sorting them before pack.
    PodVector<Rule>& building() { return building_; }
    // Packs the sorted records (freeing them) and indexes their prefixes.
    void pack();

    size_t size() const { return packed_ ? static_cast<size_t>(count_) : building_.size(); }
    bool empty() const { return size() == 0; }
    // Whether the packed records are a view of someone else's memory (a mapped file).
    bool borrowed() const { return records_.borrowed(); }
    // Bytes the packed table holds.
    size_t bytes() const { return records_.size() + prefix_start_.size() * sizeof(uint32_t); }
    // The name of the first rule with digest `d` and, in a sized table, size `size` (its low 32
    // bits): exact lookups by binary search. Nothing for a table whose fields disagree (a
    // damaged file).
    std::optional<NameId> find(Digest d, uint64_t size = 0) const;
    // Calls f(rule) for each rule, in table order (before pack, in the order added).
    template <class F>
    void each(F&& f) const;
    // Calls f(size) for each rule's size (its low 32 bits) in table order (after pack); reads
    // nothing else.
    template <class F>
    void each_size(F&& f) const requires kSized {
        if (!consistent()) return;
        const size_t w = width(), n = size_bytes();
        const uint8_t* at = records_.data() + (kDigest - strip());
        for (size_t i = 0; i < count_; ++i, at += w) {
            uint32_t v = 0;
            std::memcpy(&v, at, n);  // little-endian
            f(v);
        }
    }

    template <class A, class Self>
    static void stored_fields(A& a, Self& s) {
        a(s.records_, s.prefix_start_, s.count_, s.shape_, s.packed_);
    }

  private:
    static constexpr size_t kPrefixIndexMin = 4096;
    // How records are packed: the digest bytes left out, the size's and the name's bytes.
    unsigned strip() const { return shape_ & 0xFF; }
    unsigned size_bytes() const { return (shape_ >> 8) & 0xFF; }
    unsigned name_bytes() const { return (shape_ >> 16) & 0xFF; }
    size_t width() const { return kDigest - strip() + size_bytes() + name_bytes(); }
    // Whether the fields agree with one another (false only for a damaged file).
    bool consistent() const;
    // Record i, whose digest's first two bytes are `prefix` (when they were left out).
    Rule unpack(size_t i, uint32_t prefix) const;

    PodVector<Rule> building_;
    PodVector<uint8_t> records_;
    PodVector<uint32_t> prefix_start_;  // 65537 entries where the table is indexed, else none
    uint64_t count_ = 0;
    uint64_t shape_ = 0;  // strip | size bytes << 8 | name bytes << 16
    uint64_t packed_ = 0;
};

template <class Rule>
template <class F>
void DigestTable<Rule>::each(F&& f) const {
    if (!packed_) {
        for (const Rule& r : building_)
            f(r);
        return;
    }
    if (!consistent()) return;
    if (prefix_start_.empty()) {
        for (size_t i = 0; i < count_; ++i)
            f(unpack(i, 0));
        return;
    }
    for (uint32_t p = 0; p < 65536; ++p) {
        const size_t last = std::min<size_t>(prefix_start_[p + 1], count_);
        for (size_t i = prefix_start_[p]; i < last; ++i)
            f(unpack(i, p));
    }
}

// Four sorted tables of one rule family (whole-file or section digests).
struct DigestTables {
    DigestTable<SizedDigestRule<16>> md5_sized;
    DigestTable<AnySizeDigestRule<16>> md5_any;
    DigestTable<SizedDigestRule<32>> sha256_sized;
    DigestTable<AnySizeDigestRule<32>> sha256_any;

    size_t count() const {
        return md5_sized.size() + md5_any.size() + sha256_sized.size() + sha256_any.size();
    }
    // Bytes the packed tables hold.
    size_t bytes() const {
        return md5_sized.bytes() + md5_any.bytes() + sha256_sized.bytes() + sha256_any.bytes();
    }
    // Sorts every table by digest (bytewise), then size, then name, and packs them.
    void sort();
    // Packs the sorted tables.
    void pack();

    // Exact lookups; the size is compared as its low 32 bits.
    std::optional<NameId> find_md5(std::span<const uint8_t, 16> d, uint64_t size) const {
        return md5_sized.find(d, size);
    }
    std::optional<NameId> find_md5_any(std::span<const uint8_t, 16> d) const {
        return md5_any.find(d);
    }
    std::optional<NameId> find_sha256(std::span<const uint8_t, 32> d, uint64_t size) const {
        return sha256_sized.find(d, size);
    }
    std::optional<NameId> find_sha256_any(std::span<const uint8_t, 32> d) const {
        return sha256_any.find(d);
    }
};

// One literal piece of a body signature. Text, bytes and mask live in the pattern store pools.
struct PatternRule {
    uint64_t min_offset;
    uint64_t max_offset;  // 0: no maximum
    uint64_t text_at;     // position of the piece's text in the text pool
    uint64_t bytes_at;    // position of its bytes in the byte pool
    uint32_t text_len;
    uint32_t bytes_len;
    uint32_t mask_at;  // first mask word in the mask pool, kNoMask without wildcards
    NameId name;
    uint32_t target;  // type bits, 0 for any type
    // In a composed set, the number (from 1) of the part whose mask pool holds the rule's mask;
    // 0: the store's own.
    uint32_t mask_part = 0;

    static constexpr uint32_t kNoMask = UINT32_MAX;
    // text_len of a piece written exactly as its bytes render (lower-case hex, "??" for each
    // wildcard byte): its text is not stored but rendered when asked for.
    static constexpr uint32_t kRenderedText = UINT32_MAX;
    // In a composed set, text_at holds above this bit the number (from 1) of the text part
    // the text lies in.
    static constexpr unsigned kTextPartShift = 48;
    bool has_mask() const { return mask_at != kNoMask; }
};

// The pattern rules of a store, in load order: its own, or for a composed set the rules of its
// parts, each read with its positions moved to the whole (its bytes and name past those of the
// parts before it, its text and mask marked with its part), as if copied into one table.
class PatternRules {
  public:
    // Where part k's rules start among the set's, its bytes in the joined pool, and its
    // subsignatures' bytes and lengths in theirs.
    struct Base {
        uint64_t first_rule;
        uint64_t bytes;
        uint64_t logical_bytes;
        uint64_t lengths;
    };

    size_t size() const { return parts_.empty() ? own_.size() : count_; }
    bool empty() const { return size() == 0; }
    [[gnu::always_inline]] PatternRule operator[](size_t i) const {
        if (parts_.empty()) return own_[i];
        const size_t k = part_of(i);
        const Slice& s = parts_[k];
        PatternRule r = s.rules[i - s.base.first_rule];
        r.bytes_at += s.base.bytes;
        r.mask_part = static_cast<uint32_t>(k + 1);
        if (r.text_len != PatternRule::kRenderedText)
            r.text_at |= uint64_t{k + 1} << PatternRule::kTextPartShift;
        r.name += s.name_base;
        return r;
    }
    // Asks for rule i's record to be brought into the cache (for a lookup soon after).
    void prefetch(size_t i) const {
        if (parts_.empty()) {
            __builtin_prefetch(own_.data() + i);
            return;
        }
        const Slice& s = parts_[part_of(i)];
        __builtin_prefetch(s.rules.data() + (i - s.base.first_rule));
    }
    void push_back(const PatternRule& r) { own_.push_back(r); }
    // The rules of this store itself (a part's, or a set's loaded whole), for storing them.
    PodVector<PatternRule>& own() { return own_; }
    const PodVector<PatternRule>& own() const { return own_; }
    // Serves the rules of `parts` (each its own rules, its names from `name_base`) in place of
    // this store's own, at `bases`; parts and bases that do not agree serve no rules.
    void serve_parts(std::span<const std::span<const PatternRule>> parts,
                     std::span<const NameId> name_bases, std::span<const Base> bases);

    class Iterator {
      public:
        using value_type = PatternRule;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const PatternRules* rules, size_t i) : rules_(rules), i_(i) {}
        PatternRule operator*() const { return (*rules_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++i_;
            return was;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

      private:
        const PatternRules* rules_ = nullptr;
        size_t i_ = 0;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

  private:
    struct Slice {
        std::span<const PatternRule> rules;
        Base base;
        NameId name_base;
    };
    // The part that serves rule i (the parts are few: a look from the last).
    size_t part_of(size_t i) const {
        size_t k = parts_.size() - 1;
        while (k > 0 && i < parts_[k].base.first_rule)
            --k;
        return k;
    }
    PodVector<PatternRule> own_;
    std::vector<Slice> parts_;
    size_t count_ = 0;
};

struct PatternStore {
    PatternRules rules;
    PodVector<char> text_pool;
    PodVector<uint8_t> byte_pool;
    PodVector<uint64_t> mask_pool;  // bit i of a rule's words: byte i is a wildcard
    // A composed set's texts: the text pools of its parts, where they are.
    std::vector<std::span<const char>> text_parts;
    // A composed set's: the mask pools of its parts, where they are.
    std::vector<std::span<const uint64_t>> mask_parts;
    // A composed set's: where each part's rules and bytes start in the whole.
    PodVector<PatternRules::Base> part_bases;

    // The piece's text as written in its line.
    std::string text(const PatternRule& r) const;
    // Stores `piece` as the text of `r` (its text_at and text_len): packed, runs of lower-case
    // hex pairs as their bytes (scrambled, so that the pool never holds the bytes a rule looks
    // for), the rest as it is.
    void add_text(PatternRule& r, std::string_view piece);
    // Whether `piece` is exactly how these bytes and wildcard bits render.
    static bool renders_as(std::string_view piece, std::span<const uint8_t> bytes,
                           std::span<const uint64_t> mask);
    std::span<const uint8_t> bytes(const PatternRule& r) const {
        return {byte_pool.data() + r.bytes_at, r.bytes_len};
    }
    // The rule's wildcard mask words, empty without a mask.
    std::span<const uint64_t> mask(const PatternRule& r) const {
        if (!r.has_mask()) return {};
        std::span<const uint64_t> pool = mask_pool.span();
        if (r.mask_part > 0)
            pool = r.mask_part <= mask_parts.size() ? mask_parts[r.mask_part - 1]
                                                    : std::span<const uint64_t>{};
        const size_t words = (r.bytes_len + 63u) / 64u;
        if (r.mask_at > pool.size() || words > pool.size() - r.mask_at) return {};
        return pool.subspan(r.mask_at, words);
    }
};

struct LogicalRule {
    NameId name;
    uint32_t sub_count;
    uint32_t pool_start;  // first byte of subsignature 0 in the subsignature pool
    uint32_t first_len;   // index of subsignature 0 in the length table
};

struct LogicalStore {
    PodVector<LogicalRule> rules;  // load order
    PodVector<uint8_t> pool;
    PodVector<uint32_t> lengths;

    // Subsignature i of `r` (i < r.sub_count).
    std::span<const uint8_t> sub(const LogicalRule& r, uint32_t i) const;
};

struct FilenameRule {
    std::string text;  // lower case
    NameId name;
};

struct SignatureCounts {
    uint64_t total = 0, hash = 0, section = 0, pattern = 0, logical = 0, name = 0;
    // The databases' own corrections (not rules, not in the total): digests of files known
    // to be clean, and names of withdrawn rules.
    uint64_t allowed_files = 0, withdrawn = 0;
};

struct SignatureTables;

// The digest tables of one family (whole-file, section or allowed-file digests) over a set and
// the databases it was composed of, in load order: a lookup returns the first database's rule,
// as one table of all their rules would.
class DigestView {
  public:
    // The family `family` of `set` and of its parts.
    DigestView(const SignatureTables& set, DigestTables SignatureTables::*family);

    std::optional<NameId> find_md5(std::span<const uint8_t, 16> d, uint64_t size) const;
    std::optional<NameId> find_md5_any(std::span<const uint8_t, 16> d) const;
    std::optional<NameId> find_sha256(std::span<const uint8_t, 32> d, uint64_t size) const;
    std::optional<NameId> find_sha256_any(std::span<const uint8_t, 32> d) const;
    size_t count() const;
    bool has_md5() const;
    bool has_sha256() const;
    // Calls `f(tables)` for each table of the family: the set's own, then each part's.
    template <class F>
    void each(F&& f) const;

  private:
    template <class Find>
    std::optional<NameId> first(Find&& find) const;
    const SignatureTables& set_;
    DigestTables SignatureTables::*family_;
};

// The rules of the loaded databases, as tables. The detection engine compiles its matchers over
// them (its SignatureSet is these tables with the matchers).
struct SignatureTables {
    // Memory the tables below may borrow instead of owning (a mapped compiled file): kept
    // for as long as the set lives, and released after them.
    std::shared_ptr<const MappedFile> backing;
    NamePool names;
    DigestTables whole_file;
    DigestTables sections;
    PatternStore patterns;
    PodVector<uint32_t> literal_index;  // pattern positions fed to the automaton, load order
    LogicalStore logical;
    std::vector<FilenameRule> filename_rules;
    // Files the databases say are clean (their MD5 or SHA-256, with the size or any size):
    // never reported by any rule. The rule names are unused.
    DigestTables allowed_files;
    // Names of rules the databases withdrew, sorted, each once: never reported.
    std::vector<std::string> withdrawn;
    std::vector<std::string> database_names;
    SignatureCounts counts;
    double load_seconds = 0;

    // Set by compose_tables: the tables of each database, compiled apart, in load order. Their
    // names and digest tables serve this set in place of its own (then empty) ones; the name
    // ids of part k start at its name_base. The other tables are this set's own.
    struct Part {
        std::shared_ptr<const SignatureTables> tables;
        NameId name_base = 0;
    };
    std::vector<Part> parts;

    std::string name_of(NameId id) const;
    // Lookups in a family of digest tables, over the parts too.
    DigestView file_digests() const { return {*this, &SignatureTables::whole_file}; }
    DigestView section_digests() const { return {*this, &SignatureTables::sections}; }
    DigestView allowed_digests() const { return {*this, &SignatureTables::allowed_files}; }
    // True when the databases withdrew the rule named `name`.
    bool is_withdrawn(std::string_view name) const;
    // The file the tables (or a part's) borrow from that was cut short while in use, if any:
    // a lookup since may have read zeros in place of the rules.
    const MappedFile* damaged_backing() const;
    bool damaged() const { return damaged_backing() != nullptr; }
};

template <class F>
void DigestView::each(F&& f) const {
    f(set_.*family_);
    for (const SignatureTables::Part& p : set_.parts)
        f(*p.tables.*family_);
}

// One set of the tables of several databases, each loaded (or opened) on its own, in load
// order: it answers every lookup as the tables of one load of all of them would. The parts'
// digest tables, names and piece texts serve where they are; the pattern, logical and
// file-name rules and their pools are copied, their positions and name ids moved to the whole.
// The parts are kept with the set.
SignatureTables compose_tables(std::vector<std::shared_ptr<const SignatureTables>> parts);

// Makes `parts` the parts of `set`, whose own rules and pools were composed from them (as by
// compose_tables, then stored and read back): their names, digest tables and texts serve it.
void attach_parts(SignatureTables& set, std::vector<std::shared_ptr<const SignatureTables>> parts);

// Loads the CVD files in the given order into fresh tables. All or nothing: the first error
// (opening, the container, a line that is not UTF-8) is returned and nothing is kept.
Result<SignatureTables> load_databases(const std::vector<std::filesystem::path>& paths);

}  // namespace halvorne
