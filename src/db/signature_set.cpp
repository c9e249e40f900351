#include "db/signature_set.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/cvd.hpp"
#include "db/grammar.hpp"

namespace halvorne {

namespace fs = std::filesystem;

NameId NamePool::add(std::string_view name) {
    const size_t len = std::min(name.size(), kMaxNameBytes);
    const auto id = static_cast<NameId>(offsets_.size());
    offsets_.push_back(static_cast<uint32_t>(pool_.size()));
    char* at = pool_.extend(2 + len);
    at[0] = static_cast<char>(len & 0xFF);
    at[1] = static_cast<char>(len >> 8);
    std::memcpy(at + 2, name.data(), len);
    return id;
}

std::string_view NamePool::name_of(NameId id) const {
    if (id >= offsets_.size()) return {};
    const size_t at = offsets_[id];
    if (at + 2 > pool_.size()) return {};
    const size_t len = static_cast<unsigned char>(pool_[at]) |
                       static_cast<size_t>(static_cast<unsigned char>(pool_[at + 1])) << 8;
    if (at + 2 + len > pool_.size()) return {};
    const std::string_view name(pool_.data() + at + 2, len);
    return is_valid_utf8(name) ? name : std::string_view{};
}

void NamePool::shrink_to_fit() {
    pool_.shrink_to_fit();
    offsets_.shrink_to_fit();
}

namespace {

template <class Rule>
bool sized_less(const Rule& a, const Rule& b) {
    const int c = std::memcmp(a.digest.data(), b.digest.data(), a.digest.size());
    return c < 0 || (c == 0 && a.size < b.size);
}
template <class Rule>
bool digest_less(const Rule& a, const Rule& b) {
    return std::memcmp(a.digest.data(), b.digest.data(), a.digest.size()) < 0;
}

template <class Rule, size_t N>
std::optional<NameId> find_sized(const PodVector<Rule>& table, std::span<const uint8_t, N> d,
                                 uint64_t size) {
    Rule key{};
    std::memcpy(key.digest.data(), d.data(), N);
    key.size = static_cast<uint32_t>(size);
    const auto it = std::lower_bound(table.begin(), table.end(), key, sized_less<Rule>);
    if (it == table.end() || sized_less(key, *it)) return std::nullopt;
    return it->name;
}

template <class Rule, size_t N>
std::optional<NameId> find_any(const PodVector<Rule>& table, std::span<const uint8_t, N> d) {
    Rule key{};
    std::memcpy(key.digest.data(), d.data(), N);
    const auto it = std::lower_bound(table.begin(), table.end(), key, digest_less<Rule>);
    if (it == table.end() || digest_less(key, *it)) return std::nullopt;
    return it->name;
}

}  // namespace

void DigestTables::sort() {
    std::sort(md5_sized.begin(), md5_sized.end(), sized_less<SizedDigestRule<16>>);
    std::sort(md5_any.begin(), md5_any.end(), digest_less<AnySizeDigestRule<16>>);
    std::sort(sha256_sized.begin(), sha256_sized.end(), sized_less<SizedDigestRule<32>>);
    std::sort(sha256_any.begin(), sha256_any.end(), digest_less<AnySizeDigestRule<32>>);
}

void DigestTables::shrink_to_fit() {
    md5_sized.shrink_to_fit();
    md5_any.shrink_to_fit();
    sha256_sized.shrink_to_fit();
    sha256_any.shrink_to_fit();
}

std::optional<NameId> DigestTables::find_md5(std::span<const uint8_t, 16> d, uint64_t size) const {
    return find_sized(md5_sized, d, size);
}
std::optional<NameId> DigestTables::find_md5_any(std::span<const uint8_t, 16> d) const {
    return find_any(md5_any, d);
}
std::optional<NameId> DigestTables::find_sha256(std::span<const uint8_t, 32> d,
                                                uint64_t size) const {
    return find_sized(sha256_sized, d, size);
}
std::optional<NameId> DigestTables::find_sha256_any(std::span<const uint8_t, 32> d) const {
    return find_any(sha256_any, d);
}

std::span<const uint8_t> LogicalStore::sub(const LogicalRule& r, uint32_t i) const {
    size_t start = r.pool_start;
    for (uint32_t k = 0; k < i; ++k) start += lengths[r.first_len + k];
    return {pool.data() + start, lengths[r.first_len + i]};
}

Result<SignatureSet> load_databases(const std::vector<fs::path>& paths,
                                    const MatcherBuilder& build_matchers) {
    const auto started = std::chrono::steady_clock::now();
    SignatureSet set;
    for (const fs::path& path : paths) {
        set.database_names.push_back(lossy_utf8(path.filename().native()));
        auto file = open_cvd(path);
        if (!file) return std::unexpected(file.error());
        auto walked = for_each_signature_member(*file, [&](SignatureKind kind, MemberLines& lines) {
            void (*parse)(std::string_view, SignatureSet&) = nullptr;
            switch (kind) {
                case SignatureKind::Hash: parse = parse_hash_line; break;
                case SignatureKind::Section: parse = parse_section_line; break;
                case SignatureKind::Body: parse = parse_body_line; break;
                case SignatureKind::Logical: parse = parse_logical_line; break;
                case SignatureKind::FileName: parse = parse_filename_line; break;
            }
            while (true) {
                auto line = lines.next();
                if (!line) return Status(std::unexpected(line.error()));
                if (!*line) return Status{};
                parse(**line, set);
            }
        });
        if (!walked) return std::unexpected(walked.error());
    }

    const auto& rules = set.patterns.rules;
    for (size_t i = 0; i < rules.size(); ++i)
        if (!rules[i].has_mask() && rules[i].bytes_len >= 4)
            set.literal_index.push_back(static_cast<uint32_t>(i));

    set.whole_file.sort();
    set.sections.sort();
    set.names.shrink_to_fit();
    set.whole_file.shrink_to_fit();
    set.sections.shrink_to_fit();

    if (build_matchers) {
        auto built = build_matchers(set);
        if (built) {
            set.matchers = std::move(*built);
        } else {
            log::warn("halvorne::db", "could not build pattern automaton: {}",
                      built.error().message);
        }
    }

    auto& c = set.counts;
    c.hash = set.whole_file.count();
    c.section = set.sections.count();
    c.pattern = set.patterns.rules.size();
    c.logical = set.logical.rules.size();
    c.name = set.filename_rules.size();
    c.total = c.hash + c.section + c.pattern + c.logical + c.name;
    set.load_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return set;
}

}  // namespace halvorne
