// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "sigset/compiled_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

#include "core/parallel.hpp"
#include "core/text.hpp"
#include "db/gzip.hpp"
#include "engine/byte_pair_table.hpp"
#include "engine/matchers.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

// Layout: the magic, the CRC-64 of everything after the next field, the file's size (so that a
// file that is not what it says is refused before it is read), the format version, the key
// (its length, then its bytes), then the set's fields in a fixed order: scalars as their bytes
// at 8-byte boundaries, arrays as their length followed, at the next 64-byte boundary, by their
// values (so a mapped array is aligned for any of its types).
constexpr char kMagic[8] = {'H', 'L', 'V', 'C', 'S', 'E', 'T', '\n'};
constexpr size_t kChecked = 24;  // the checksum covers the file from here on
constexpr size_t kArrayAlign = 64;

template <class T>
struct IsPodVector : std::false_type {};
template <class T>
struct IsPodVector<PodVector<T>> : std::true_type {};

// The arrays that hold the rules' raw bytes (the pattern and subsignature pools, the tables whose
// keys are whole short pieces) are stored scrambled: as they are, the compiled file would hold
// every byte string the rules look for, and a scan of any copy of it would light up with
// thousands of detections. Each byte is XORed with a key stream seeded from the file's key (so
// two saves of one set stay the same bytes); a reader copies the array out and unscrambles it.
//
// The pools that are most of a set (the pattern and subsignature bytes: real code, which
// deflates to about 60%) are also "packed": deflated in blocks of kPackBlock, each block a head
// (its size, then the size of its deflate or 0 where it is stored as it is) and its scrambled
// bytes, so that the blocks are inflated side by side.
template <class V>
struct Scrambled {
    V& pool;
    bool packed = false;
};
constexpr size_t kPackBlock = size_t{256} << 10;
// No deflate is more than this many times smaller than what it inflates to.
constexpr size_t kMaxDeflateRatio = 1100;
template <class T>
struct IsScrambled : std::false_type {};
template <class V>
struct IsScrambled<Scrambled<V>> : std::true_type {};

uint64_t mask_seed(std::string_view key) {
    return crc64(0x5eed, key.data(), key.size());
}

// The key stream's word for the 8-byte block `block`: splitmix64 of the block's number.
uint64_t mask_word(uint64_t seed, uint64_t block) {
    uint64_t z = seed + (block + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// XORs `n` bytes at `p`, which stand at offset `at` of their pool, with the key stream (byte b
// of a block takes bits 8b to 8b+7 of its word): a word at a time where the offset allows.
void apply_mask(uint8_t* p, size_t n, uint64_t at, uint64_t seed) {
    size_t i = 0;
    for (; i < n && (at + i) % 8 != 0; ++i)
        p[i] ^= static_cast<uint8_t>(mask_word(seed, (at + i) / 8) >> (8 * ((at + i) % 8)));
    static_assert(std::endian::native == std::endian::little, "words read little-endian");
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= mask_word(seed, (at + i) / 8);
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i)
        p[i] ^= static_cast<uint8_t>(mask_word(seed, (at + i) / 8) >> (8 * ((at + i) % 8)));
}

// The rules a composed set holds itself (its parts hold the rest), stored in the set's own
// file beside its matchers.
template <class Tables>
struct Composed {
    Tables& tables;
};
template <class T>
struct IsComposed : std::false_type {};
template <class Tables>
struct IsComposed<Composed<Tables>> : std::true_type {};

}  // namespace

// The fields of each stored type, in file order, for the writer and the reader alike: the
// tables' here, the engine's through their own stored_fields.
struct CompiledForm {
    template <class A, class S>
    static void visit(A& a, S& s) {
        using T = std::remove_const_t<S>;
        if constexpr (IsComposed<T>::value) {
            auto& t = s.tables;
            // The byte and subsignature pools are the parts' own, joined as they are read; the
            // pattern rules are the parts' own, served where they are, and their literal and
            // logical rules are numbered over the whole as the parts are attached.
            a(t.patterns.part_bases, t.filename_rules, t.withdrawn, t.database_names, t.counts);
        } else if constexpr (std::is_base_of_v<SignatureTables, T>) {
            // The matchers are stored after these, on their own: they are built last.
            a(s.names, s.whole_file, s.sections, s.patterns, s.literal_index, s.logical,
              s.filename_rules, s.allowed_files, s.withdrawn, s.database_names, s.counts);
        } else if constexpr (std::is_same_v<T, DigestTables>) {
            a(s.md5_sized, s.md5_any, s.sha256_sized, s.sha256_any);
        } else if constexpr (std::is_same_v<T, PatternStore>) {
            a(s.rules.own(), s.text_pool, a.packed(s.byte_pool), s.mask_pool);
        } else if constexpr (std::is_same_v<T, LogicalStore>) {
            a(s.rules, a.packed(s.pool), s.lengths);
        } else if constexpr (std::is_same_v<T, FilenameRule>) {
            a(s.text, s.name);
        } else if constexpr (requires { T::stored_fields(a, s); }) {
            T::stored_fields(a, s);
        } else {
            static_assert(std::is_trivially_copyable_v<T>, "a stored type without its fields");
        }
    }

    // Sizes of the stored records: a change of any of them changes the format.
    static std::string layout() {
        return fmt::format("{} {} {} {} {} {} {}", sizeof(SizedDigestRule<16>),
                           sizeof(AnySizeDigestRule<16>), sizeof(SizedDigestRule<32>),
                           sizeof(AnySizeDigestRule<32>), sizeof(PatternRule), sizeof(LogicalRule),
                           EngineMatchers::stored_layout());
    }
};

namespace {

// Streams the fields to a file through a buffer, summing them as they go.
class Writer {
  public:
    explicit Writer(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
    void set_mask_seed(uint64_t seed) { seed_ = seed; }
    // An array to store scrambled, or packed and scrambled.
    template <class V>
    static Scrambled<const V> scrambled(const V& pool) {
        return {pool};
    }
    template <class V>
    static Scrambled<const V> packed(const V& pool) {
        return {pool, true};
    }

    template <class... T>
    void operator()(const T&... xs) {
        (put(xs), ...);
    }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        if (pos_ + n > kChecked) {
            const size_t skip = pos_ >= kChecked ? 0 : kChecked - pos_;
            crc_ = crc64(crc_, b + skip, n - skip);
        }
        pos_ += n;
        while (n > 0) {
            const size_t take = std::min(n, kBuffer - buf_.size());
            buf_.insert(buf_.end(), b, b + take);
            b += take;
            n -= take;
            if (buf_.size() == kBuffer) flush();
        }
    }
    void pad(size_t align) {
        static constexpr uint8_t zeros[kArrayAlign] = {};
        bytes(zeros, (align - pos_ % align) % align);
    }
    // Writes what is buffered; the first error is kept (errno value) and later writes skipped.
    void flush() {
        size_t done = 0;
        while (err_ == 0 && done < buf_.size()) {
            const ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                err_ = w < 0 ? errno : EIO;
            else
                done += static_cast<size_t>(w);
        }
        buf_.clear();
    }
    int error() const { return err_; }
    uint64_t crc() const { return crc_; }
    uint64_t pos() const { return pos_; }

  private:
    static constexpr size_t kBuffer = size_t{1} << 20;

    template <class T>
    void put(const T& x) {
        if constexpr (IsScrambled<T>::value) {
            const auto& pool = x.pool;
            using V = std::remove_cvref_t<decltype(*pool.data())>;
            static_assert(std::has_unique_object_representations_v<V>,
                          "a stored type with padding");
            const size_t total = pool.size() * sizeof(V);
            const auto* raw = reinterpret_cast<const uint8_t*>(pool.data());
            put(uint64_t{pool.size()});
            if (x.packed) return put_packed(raw, total);
            pad(kArrayAlign);
            uint8_t chunk[4096];
            for (size_t at = 0; at < total; at += sizeof chunk) {
                const size_t n = std::min(sizeof chunk, total - at);
                std::memcpy(chunk, raw + at, n);
                apply_mask(chunk, n, at, seed_);
                bytes(chunk, n);
            }
        } else if constexpr (IsPodVector<T>::value) {
            array(x.data(), x.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
            array(x.data(), x.size());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                             std::is_same_v<T, std::vector<FilenameRule>>) {
            put(uint64_t{x.size()});
            for (const auto& e : x)
                put(e);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const EngineMatchers>>) {
            put(uint8_t{x != nullptr});
            if (x) CompiledForm::visit(*this, *x);
        } else if constexpr (IsComposed<T>::value) {
            CompiledForm::visit(*this, x);
        } else if constexpr (std::is_trivially_copyable_v<T>) {
            static_assert(std::has_unique_object_representations_v<T> || std::is_same_v<T, bool>,
                          "a stored type with padding");
            pad(8);
            bytes(&x, sizeof x);
        } else {
            CompiledForm::visit(*this, x);
        }
    }
    // The blocks of `total` bytes at `raw`, deflated side by side, then written in order with
    // their heads, their bytes scrambled at their places in the array.
    void put_packed(const uint8_t* raw, size_t total) {
        const size_t blocks = (total + kPackBlock - 1) / kPackBlock;
        std::vector<std::vector<uint8_t>> deflated(blocks);
        for_each_index(blocks, build_threads(), [&](size_t b) {
            deflate_block(raw + b * kPackBlock, std::min(kPackBlock, total - b * kPackBlock),
                          deflated[b]);
        });
        uint64_t stored = 0;
        for (size_t b = 0; b < blocks; ++b) {
            const size_t len = std::min(kPackBlock, total - b * kPackBlock);
            stored += 8 + (deflated[b].empty() ? len : deflated[b].size());
        }
        put(stored);
        pad(kArrayAlign);
        uint64_t at = 0;  // within the array
        std::vector<uint8_t> chunk;
        for (size_t b = 0; b < blocks; ++b) {
            const size_t len = std::min(kPackBlock, total - b * kPackBlock);
            const uint32_t head[2] = {static_cast<uint32_t>(len),
                                      static_cast<uint32_t>(deflated[b].size())};
            bytes(head, sizeof head);
            at += sizeof head;
            if (deflated[b].empty())
                chunk.assign(raw + b * kPackBlock, raw + b * kPackBlock + len);
            else
                chunk = std::move(deflated[b]);
            apply_mask(chunk.data(), chunk.size(), at, seed_);
            bytes(chunk.data(), chunk.size());
            at += chunk.size();
        }
    }
    template <class T>
    void array(const T* p, size_t n) {
        // Padding would put whatever memory held into the file.
        static_assert(std::has_unique_object_representations_v<T>, "a stored type with padding");
        put(uint64_t{n});
        pad(kArrayAlign);
        bytes(p, n * sizeof(T));
    }

    int fd_;
    uint64_t seed_ = 0;
    std::vector<uint8_t> buf_;
    uint64_t pos_ = 0;
    uint64_t crc_ = 0;
    int err_ = 0;
};

// Reads the fields back from the mapped file: arrays as views of it, the rest copied.
class Reader {
  public:
    // `mask_seed` unscrambles the scrambled arrays, which are copied out of the mapping; with
    // `skip_scrambled` they are passed over and left as they are (the copies read back over
    // what was written keep what was written).
    // Scalars and strings are read from `fd` (the mapped file) where one is given: a read
    // through the mapping would bring a whole run of the file's pages into this process for
    // every array's count.
    Reader(const uint8_t* base, size_t size, size_t pos, std::shared_ptr<const void> backing,
           uint64_t mask_seed, bool skip_scrambled = false, int fd = -1)
        : base_(base),
          size_(size),
          pos_(pos),
          backing_(std::move(backing)),
          seed_(mask_seed),
          skip_scrambled_(skip_scrambled),
          fd_(fd) {}

    template <class... T>
    void operator()(T&&... xs) {
        (get(xs), ...);
    }
    // An array stored scrambled, or packed and scrambled.
    template <class V>
    static Scrambled<V> scrambled(V& pool) {
        return {pool};
    }
    template <class V>
    static Scrambled<V> packed(V& pool) {
        return {pool, true};
    }
    // Empty when every field was read and the file ends there; else what went wrong.
    std::string problem() const {
        if (!problem_.empty()) return problem_;
        return pos_ == size_ ? "" : "unexpected data after the last field";
    }
    size_t pos() const { return pos_; }
    // The scrambled arrays passed over (with `skip_scrambled`), in field order.
    const std::vector<ScrambledBytes>& skipped() const { return skipped_; }

  private:
    bool take(size_t n, size_t align, const uint8_t*& at) {
        if (!problem_.empty()) return false;
        const size_t start = (pos_ + align - 1) / align * align;
        if (start > size_ || n > size_ - start) {
            problem_ = fmt::format("a field at byte {} runs past the end", start);
            return false;
        }
        at = base_ + start;
        pos_ = start + n;
        return true;
    }
    uint64_t count(size_t each) {
        uint64_t n = 0;
        get(n);
        if (each > 0 && n > (size_ - std::min(pos_, size_)) / each) {
            if (problem_.empty())
                problem_ = fmt::format("a count of {} at byte {} is too large", n, pos_);
            return 0;
        }
        return n;
    }

    template <class T>
    void get(T& x) {
        const uint8_t* at = nullptr;
        if constexpr (IsScrambled<T>::value) {
            auto& pool = x.pool;
            using V = std::remove_cvref_t<decltype(*pool.data())>;
            // A packed array is smaller in the file than in memory: its count is bounded by
            // the bytes it is stored in.
            const uint64_t n = count(x.packed ? 0 : sizeof(V));
            uint64_t stored = n * sizeof(V);
            if (x.packed) {
                get(stored);
                if (stored > size_ || n > stored * kMaxDeflateRatio / sizeof(V)) {
                    if (problem_.empty())
                        problem_ = fmt::format("a packed array at byte {} is too large", pos_);
                    return;
                }
            }
            if (!take(stored, kArrayAlign, at)) return;
            const ScrambledBytes bytes{at, n * sizeof(V), seed_, stored, x.packed};
            if (skip_scrambled_) {
                skipped_.push_back(bytes);
                return;
            }
            pool.clear();
            pool.resize(n);
            if (!unscramble(reinterpret_cast<uint8_t*>(pool.data()), bytes) && problem_.empty())
                problem_ = fmt::format("a packed array at byte {} is damaged", at - base_);
        } else if constexpr (IsPodVector<T>::value) {
            using V = std::remove_cvref_t<decltype(*x.data())>;
            static_assert(alignof(V) <= kArrayAlign);
            const uint64_t n = count(sizeof(V));
            if (!take(n * sizeof(V), kArrayAlign, at)) return;
            x = T::borrow(reinterpret_cast<const V*>(at), n);
        } else if constexpr (std::is_same_v<T, std::string>) {
            const uint64_t n = count(1);
            if (take(n, kArrayAlign, at)) {
                x.resize(n);
                copy_out(x.data(), at, n);
            }
        } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                             std::is_same_v<T, std::vector<FilenameRule>>) {
            const uint64_t n = count(8);
            x.clear();
            for (uint64_t i = 0; i < n && problem_.empty(); ++i)
                get(x.emplace_back());
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const EngineMatchers>>) {
            uint8_t present = 0;
            get(present);
            x.reset();
            if (!present || !problem_.empty()) return;
            auto m = std::make_unique<EngineMatchers>();
            CompiledForm::visit(*this, *m);
            // The matchers borrow the mapping too: they keep it for as long as they live.
            x = std::shared_ptr<const EngineMatchers>(
                m.release(), [keep = backing_](const EngineMatchers* p) { delete p; });
        } else if constexpr (IsComposed<T>::value) {
            CompiledForm::visit(*this, x);
        } else if constexpr (std::is_trivially_copyable_v<T>) {
            if (take(sizeof x, 8, at)) copy_out(&x, at, sizeof x);
        } else {
            CompiledForm::visit(*this, x);
        }
    }

    // Copies `n` bytes at `at` (in the mapping) to `to`.
    void copy_out(void* to, const uint8_t* at, size_t n) {
        if (fd_ >= 0) {
            const auto off = static_cast<off_t>(at - base_);
            if (pread(fd_, to, n, off) == static_cast<ssize_t>(n)) return;
        }
        std::memcpy(to, at, n);
    }

    const uint8_t* base_;
    size_t size_;
    size_t pos_;
    std::shared_ptr<const void> backing_;
    uint64_t seed_;
    bool skip_scrambled_;
    int fd_;
    std::vector<ScrambledBytes> skipped_;
    std::string problem_;
};

// Reads `fields...` from a checked file, with the scrambled pools (`skipped`, when given:
// without them, left as they are, where they lie appended to it); the file is kept mapped by
// whatever borrows from it.
template <class... Fields>
expected<void, CompiledFailure> read_fields(const CheckedFile& f,
                                            std::vector<ScrambledBytes>* skipped,
                                            Fields&... fields) {
    Reader reader(f.mapping->data(), f.mapping->size(), f.fields_at, f.mapping, f.seed,
                  skipped != nullptr, f.fd.get());
    reader(fields...);
    if (const std::string problem = reader.problem(); !problem.empty())
        return unexpected(compiled_failure(CompiledMiss::Damaged, problem));
    if (skipped) skipped->insert(skipped->end(), reader.skipped().begin(), reader.skipped().end());
    return {};
}

}  // namespace

CompiledFailure compiled_failure(CompiledMiss miss, std::string message) {
    return CompiledFailure{miss, Error{std::move(message), {}}};
}

std::string compiled_format_stamp() {
    const uint64_t pairs = crc64(0, kBytePairTable, 65536);
    return fmt::format(
        "halvorne compiled signatures {}; layout {}; stride {}, sampled {} and {}, "
        "wildcard cap {}; pairs {:016x}\n",
        kCompiledFormatVersion, CompiledForm::layout(), AnchorIndex::kStride,
        AnchorIndex::kSampledWidth, AnchorIndex::kShortSampledWidth, kWildcardRuleCap, pairs);
}

namespace {

// Drops this process's copies of the mapping's whole pages in [at, at + n).
void drop_pages(const uint8_t* at, size_t n) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(at);
    const uintptr_t first = (start + page - 1) / page * page;
    const uintptr_t last = (start + n) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// The blocks of a packed array: heads read and checked, then each block unscrambled and
// inflated into its place, side by side.
bool unpack(uint8_t* to, const ScrambledBytes& from) {
    struct Block {
        size_t at, stored, raw, out;
        bool deflated;
    };
    std::vector<Block> blocks;
    size_t at = 0, out = 0;
    while (at < from.stored) {
        uint32_t head[2];
        if (from.stored - at < sizeof head) return false;
        std::memcpy(head, from.at + at, sizeof head);
        at += sizeof head;
        const size_t raw = head[0], stored = head[1] ? head[1] : head[0];
        if (raw == 0 || raw > kPackBlock || raw > from.size - out || stored > from.stored - at)
            return false;
        blocks.push_back({at, stored, raw, out, head[1] != 0});
        at += stored;
        out += raw;
    }
    if (out != from.size) return false;
    std::atomic<bool> whole{true};
    for_each_index(blocks.size(), build_threads(), [&](size_t i) {
        const Block& b = blocks[i];
        // Each block's pages of the mapping are dropped once copied (those it shares with the
        // blocks beside it at the end): the packed array never stands whole in memory.
        if (!b.deflated) {
            std::memcpy(to + b.out, from.at + b.at, b.raw);
            drop_pages(from.at + b.at, b.stored);
            apply_mask(to + b.out, b.raw, b.at, from.seed);
            return;
        }
        // Unscrambled a piece at a time on this thread's stack: no heap memory (a heap of its
        // own) for each thread that helps.
        size_t done = 0;
        const bool inflated = inflate_pieces(to + b.out, b.raw, [&](uint8_t* buf, size_t cap) {
            const size_t n = std::min(cap, b.stored - done);
            std::memcpy(buf, from.at + b.at + done, n);
            apply_mask(buf, n, b.at + done, from.seed);
            done += n;
            return n;
        });
        drop_pages(from.at + b.at, b.stored);
        if (!inflated) whole = false;
    });
    drop_pages(from.at, from.stored);
    return whole;
}

// The CRC-64 of bytes [from, to) of the file `fd`: pieces of 16 MiB or more read side by side,
// each through a buffer on its helper's stack, their CRCs combined in order.
expected<uint64_t, CompiledFailure> file_checksum(int fd, size_t from, size_t to) {
    constexpr size_t kPieceAtLeast = size_t{16} << 20;
    const size_t pieces = std::clamp<size_t>((to - from) / kPieceAtLeast, 1, build_threads());
    std::vector<uint64_t> crcs(pieces, 0);
    std::vector<int> errors(pieces, 0);  // errno, or -1: the file shrank
    auto bound = [&](size_t p) { return from + (to - from) * p / pieces; };
    for_each_index(pieces, static_cast<unsigned>(pieces), [&](size_t p) {
        uint8_t buf[size_t{256} << 10];
        for (size_t at = bound(p), end = bound(p + 1); at < end;) {
            const ssize_t r =
                pread(fd, buf, std::min(sizeof buf, end - at), static_cast<off_t>(at));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                errors[p] = r < 0 ? errno : -1;
                return;
            }
            crcs[p] = crc64(crcs[p], buf, static_cast<size_t>(r));
            at += static_cast<size_t>(r);
        }
    });
    uint64_t crc = 0;
    for (size_t p = 0; p < pieces; ++p) {
        if (errors[p] > 0)
            return unexpected(CompiledFailure{CompiledMiss::Damaged, os_error(errors[p])});
        if (errors[p] < 0)
            return unexpected(compiled_failure(CompiledMiss::Damaged, "the file shrank"));
        crc = crc64_combine(crc, crcs[p], bound(p + 1) - bound(p));
    }
    return crc;
}

}  // namespace

// A piece at a time, each piece's pages of the mapping dropped once it is copied: they are not
// read again, and the whole array never stands twice in this process's memory.
bool unscramble(uint8_t* to, const ScrambledBytes& from) {
    if (from.packed) return unpack(to, from);
    constexpr size_t kPiece = size_t{1} << 20;
    for (size_t done = 0; done < from.size; done += kPiece) {
        const size_t len = std::min(kPiece, from.size - done);
        std::memcpy(to + done, from.at + done, len);
        apply_mask(to + done, len, done, from.seed);
        drop_pages(from.at + done, len);
    }
    return true;
}

expected<CheckedFile, CompiledFailure> open_checked(const fs::path& file, std::string_view key,
                                                    bool head_only) {
    // Non-blocking: a FIFO put at the file's name must not hold the start.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT)
            return unexpected(compiled_failure(CompiledMiss::Missing, "no compiled file"));
        return unexpected(CompiledFailure{CompiledMiss::Damaged, os_error(errno)});
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return unexpected(CompiledFailure{CompiledMiss::Damaged, os_error(errno)});
    if (!S_ISREG(st.st_mode))
        return unexpected(compiled_failure(CompiledMiss::Damaged, "not a regular file"));
    const auto size = static_cast<size_t>(st.st_size);

    // The head: magic, checksum, version, key.
    constexpr size_t kHead = kChecked + 16;
    uint8_t head[kHead];
    if (size < kHead || pread(fd.get(), head, kHead, 0) != static_cast<ssize_t>(kHead))
        return unexpected(compiled_failure(CompiledMiss::Damaged, "the file is too short"));
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return unexpected(compiled_failure(CompiledMiss::Damaged, "not a compiled signature file"));
    uint64_t stored_crc, stored_size, version, key_len;
    std::memcpy(&stored_crc, head + 8, 8);
    std::memcpy(&stored_size, head + 16, 8);
    std::memcpy(&version, head + 24, 8);
    std::memcpy(&key_len, head + 32, 8);
    // A file grown with holes (or cut) is refused before its checksum reads all of it.
    if (stored_size != size)
        return unexpected(
            compiled_failure(CompiledMiss::Damaged,
                             fmt::format("{} bytes where the file says {}", size, stored_size)));
    if (version != kCompiledFormatVersion)
        return unexpected(compiled_failure(CompiledMiss::Stale, fmt::format("format {}", version)));
    if (key_len != key.size() || key_len > size - kHead)
        return unexpected(compiled_failure(CompiledMiss::Stale, "written for other databases"));
    std::string stored_key(key_len, '\0');
    if (pread(fd.get(), stored_key.data(), key_len, kHead) != static_cast<ssize_t>(key_len))
        return unexpected(compiled_failure(CompiledMiss::Damaged, "the file is too short"));
    if (stored_key != key)
        return unexpected(compiled_failure(CompiledMiss::Stale, "written for other databases"));
    if (head_only) return CheckedFile{std::move(fd), nullptr, kHead + key_len, mask_seed(key)};

    // The checksum, read through small buffers (reading it through the mapping would count
    // every page in this process's memory), a large file in pieces side by side.
    if (auto crc = file_checksum(fd.get(), kChecked, size); !crc) {
        return unexpected(crc.error());
    } else if (*crc != stored_crc) {
        return unexpected(compiled_failure(CompiledMiss::Damaged, "checksum mismatch"));
    }

    auto mapped = MappedFile::map(fd.get(), size, display_path(file));
    if (!mapped) return unexpected(CompiledFailure{CompiledMiss::Damaged, mapped.error()});
    return CheckedFile{std::move(fd), std::move(*mapped), kHead + key_len, mask_seed(key)};
}

expected<void, CompiledFailure> read_part(const CheckedFile& f, SignatureTables& tables,
                                          std::vector<ScrambledBytes>* pools) {
    return read_fields(f, pools, tables);
}

expected<void, CompiledFailure> read_own(const CheckedFile& f, SignatureSet& set) {
    Composed<SignatureSet> own{set};
    return read_fields(f, nullptr, own, set.matchers);
}

expected<void, CompiledFailure> read_whole(const CheckedFile& f, SignatureSet& set) {
    auto& tables = static_cast<SignatureTables&>(set);
    return read_fields(f, nullptr, tables, set.matchers);
}

// An unnamed file in the target's directory (a named temporary one where unnamed files are not
// supported) that replaces the target at commit.
struct PendingFile::State {
  public:
    // Fails with "writing compiled signatures {}" over the OS error.
    static Result<std::unique_ptr<State>> create(const fs::path& file) {
        auto p = std::make_unique<State>(file);
        const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
        p->fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
        if (!p->fd_) {
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return unexpected(p->error(errno));
            p->named_ = p->temporary_name();
            p->fd_.reset(::open(p->named_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644));
            if (!p->fd_) {
                const int err = errno;
                p->named_.clear();
                return unexpected(p->error(err));
            }
        }
        p->writer_.emplace(p->fd_.get());
        return p;
    }
    explicit State(fs::path file) : file_(std::move(file)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (!named_.empty()) ::unlink(named_.c_str());
    }

    // Writes the head, then `fields...`.
    template <class... Fields>
    void write(std::string_view key, const Fields&... fields) {
        Writer& w = *writer_;
        w.bytes(kMagic, sizeof kMagic);
        w(uint64_t{0}, uint64_t{0});  // the checksum and the size, written at commit
        w(uint64_t{kCompiledFormatVersion}, uint64_t{key.size()});
        w.bytes(key.data(), key.size());
        fields_at_ = kChecked + 16 + key.size();
        seed_ = mask_seed(key);
        w.set_mask_seed(seed_);
        w(fields...);
    }
    // Appends `fields...`.
    template <class... Fields>
    void append(const Fields&... fields) {
        (*writer_)(fields...);
    }

    // Reads the fields written so far back over `fields...` (the same objects that were
    // written) from a mapping of the file: their tables become views of the file, no longer in
    // this process's own memory, but for the pools stored scrambled, which are kept as they
    // are. The objects keep the mapping in their `backing`. Fails with the write's error, the
    // objects untouched.
    template <class Tables, class... Fields>
    Status map_back(Tables& backed, Fields&... fields) {
        if (!mapping_) {
            if (auto mapped = flush_and_map(); !mapped) return mapped;
        }
        std::shared_ptr<MappedFile> mapping = mapping_;
        Reader reader(mapping->data(), mapping->size(), fields_at_, mapping, seed_, true,
                      fd_.get());
        reader(fields...);
        if (const std::string problem = reader.problem(); !problem.empty())
            return unexpected(Error{"reading back compiled signatures", {problem}});
        backed.backing = std::move(mapping);
        return {};
    }

    // Writes what is buffered and maps the file written so far, for map_back. Fails with the
    // write's error.
    Status flush_and_map() {
        writer_->flush();
        if (writer_->error() != 0) return unexpected(error(writer_->error()));
        auto mapped = MappedFile::map(fd_.get(), writer_->pos(), display_path(file_));
        if (!mapped)
            return unexpected(
                wrap("writing compiled signatures " + display_path(file_), mapped.error()));
        mapping_ = std::move(*mapped);
        return {};
    }

    // Drops this process's copies of the mapped file's pages read so far (they are read
    // back from the file when a lookup needs one).
    void drop_mapped_pages() {
        if (mapping_) mapping_->drop_pages();
    }

    // Completes the file (the checksum) and moves it over the target.
    Status commit() {
        Writer& w = *writer_;
        w.flush();
        if (w.error() != 0) return unexpected(error(w.error()));
        const uint64_t crc = w.crc();
        if (pwrite(fd_.get(), &crc, 8, 8) != 8) return unexpected(error(errno ? errno : EIO));
        const uint64_t size = w.pos();
        if (pwrite(fd_.get(), &size, 8, 16) != 8) return unexpected(error(errno ? errno : EIO));
        if (named_.empty()) {
            // Give the unnamed file a name beside the target, then move it over the target.
            const fs::path name = temporary_name();
            const std::string proc = fmt::format("/proc/self/fd/{}", fd_.get());
            if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return unexpected(error(errno));
            named_ = name;
        }
        if (fd_.close() != 0) return unexpected(error(errno));
        if (::rename(named_.c_str(), file_.c_str()) != 0) return unexpected(error(errno));
        named_.clear();
        return {};
    }

    Error error(int err) const {
        return os_error("writing compiled signatures " + display_path(file_), err);
    }
    fs::path temporary_name() const {
        static std::atomic<unsigned> counter{0};
        fs::path name = file_;
        name += fmt::format(".tmp-{}-{}", getpid(), counter++);
        return name;
    }

    fs::path file_;
    UniqueFd fd_;
    fs::path named_;  // the temporary file's name while it has one
    std::optional<Writer> writer_;
    size_t fields_at_ = 0;
    std::shared_ptr<MappedFile> mapping_;  // of what map_back read back
    uint64_t seed_ = 0;                    // of the scrambled pools
};

Result<std::unique_ptr<PendingFile>> PendingFile::create(const fs::path& file) {
    auto state = State::create(file);
    if (!state) return unexpected(state.error());
    return std::unique_ptr<PendingFile>(new PendingFile(std::move(*state)));
}

PendingFile::PendingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingFile::~PendingFile() = default;

void PendingFile::write_part(std::string_view key, const SignatureTables& tables) {
    state_->write(key, tables);
}
void PendingFile::write_own(std::string_view key, const SignatureSet& set) {
    const Composed<const SignatureSet> own{set};
    state_->write(key, own);
}
void PendingFile::write_whole(std::string_view key, const SignatureSet& set) {
    state_->write(key, static_cast<const SignatureTables&>(set), set.matchers);
}
void PendingFile::append_matchers(const SignatureSet& set) {
    state_->append(set.matchers);
}
Status PendingFile::flush_and_map() {
    return state_->flush_and_map();
}
Status PendingFile::map_back_part(SignatureTables& tables) {
    return state_->map_back(tables, tables);
}
Status PendingFile::map_back_own(SignatureSet& set) {
    Composed<SignatureSet> own{set};
    return state_->map_back(set, own);
}
void PendingFile::drop_mapped_pages() {
    state_->drop_mapped_pages();
}
Status PendingFile::commit() {
    return state_->commit();
}

}  // namespace halvorne
