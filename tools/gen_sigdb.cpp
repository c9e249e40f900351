// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Writes a deterministic synthetic signature database (main.cvd and daily.cvd) shaped like the
// public one: at scale 1.0 about 8.7 million signatures over the nine kinds, with realistic
// names and body/logical syntax. Used by the benchmarks and for manual testing.
//
// By default the bytes of body and logical signatures are random. With --cut-code and
// --cut-text they are cut from real files instead, as real signatures are cut from real
// programs and scripts: 70% from the code files, 30% from the text files, each line's pieces
// from one place, the gaps between them skipping the bytes they stand for.
//
//   halvorne-gen-db --out DIR [--scale 1.0] [--seed 1]
//                   [--cut-code DIR...] [--cut-text DIR...] [--clean DIR...]
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "db/cvd_writer.hpp"
#include "file_walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = halvorne::tools;

struct Rng {
    uint64_t s;
    uint64_t next() {  // splitmix64
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
};

constexpr std::array kPlatforms = {"Win", "Win", "Win", "Unix",  "Osx",     "Andr", "Html", "Js",
                                   "Doc", "Xls", "Pdf", "Email", "Multios", "Txt",  "Java"};
constexpr std::array kCategories = {"Trojan",  "Malware",    "Virus",     "Worm",       "Adware",
                                    "Exploit", "Downloader", "Dropper",   "Ransomware", "Keylogger",
                                    "Packed",  "Phishing",   "Coinminer", "Spyware",    "Backdoor"};
constexpr std::array kFamilies = {
    "Agent",  "Generic", "Emotet",    "Zbot",     "Ramnit",  "Sality", "Virut",   "Mirai",
    "Gafgyt", "Tsunami", "Xmrig",     "Dridex",   "Ursnif",  "Qakbot", "Lokibot", "Formbook",
    "Remcos", "Njrat",   "Darkcomet", "Nanocore", "Kryptik", "Upatre", "Vobfus",  "Ponmocup",
    "Expiro", "Parite",  "Allaple",   "Wannacry", "Locky",   "Cerber"};
constexpr std::array kTargets = {"0", "0", "0", "1", "1", "3", "3", "4", "6", "7"};

const char* kHexDigits = "0123456789abcdef";

// Real bytes to cut signatures from: up to `budget` bytes of the regular files under `roots`
// (path order, at most 2 MiB from each file).
struct ByteSource {
    std::vector<uint8_t> bytes;

    void load(const std::vector<std::string>& roots, size_t budget) {
        const std::vector<fs::path> files = tools::regular_files_under(roots, 64);
        // Spread the budget over the whole list rather than the first directories.
        const size_t step = std::max<size_t>(1, files.size() / std::max<size_t>(1, budget >> 20));
        for (size_t i = 0; i < files.size() && bytes.size() < budget; i += step) {
            std::ifstream in(files[i], std::ios::binary);
            std::vector<char> buf(2u << 20);
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            bytes.insert(bytes.end(), buf.begin(), buf.begin() + in.gcount());
        }
    }
    bool empty() const { return bytes.size() < 4096; }
};

// The 8-byte sequences of a sample of clean files, as a Bloom filter: signatures are tested
// against clean files before they ship, so a place whose bytes are common is passed over.
struct CleanFilter {
    std::vector<uint64_t> bits;
    static constexpr unsigned kShift = 64 - 28;  // 2^28 bits

    static uint64_t window(const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static std::array<uint64_t, 3> probes(uint64_t v) {
        return {(v * 0x9E3779B97F4A7C15ull) >> kShift, (v * 0xC2B2AE3D27D4EB4Full) >> kShift,
                (v * 0x165667B19E3779F9ull) >> kShift};
    }
    void load(const ByteSource& sample) {
        bits.assign((uint64_t{1} << (64 - kShift)) / 64, 0);
        for (size_t i = 0; i + 8 <= sample.bytes.size(); ++i)
            for (const uint64_t b : probes(window(sample.bytes.data() + i)))
                bits[b >> 6] |= uint64_t{1} << (b & 63);
    }
    bool contains(const uint8_t* p) const {
        if (bits.empty()) return false;
        for (const uint64_t b : probes(window(p)))
            if (!((bits[b >> 6] >> (b & 63)) & 1)) return false;
        return true;
    }
};

// A cursor walking through real bytes: where the bytes of one line come from.
struct Cutter {
    const ByteSource* code = nullptr;
    const ByteSource* text = nullptr;
    const ByteSource* from = nullptr;
    const CleanFilter* clean = nullptr;
    size_t at = 0;

    // Starts a new line: picks a source and a place in it. Like a person writing signatures,
    // it skips places without distinctive bytes (padding, runs of one value) and places whose
    // byte sequences clean files share (compiler idioms, common strings).
    void start(Rng& r) {
        from = text && r.chance(30) ? text : code;
        for (int tries = 0; tries < 16; ++tries) {
            at = r.below(from->bytes.size() - 2048);
            std::array<bool, 256> seen{};
            unsigned distinct = 0;
            for (size_t i = 0; i < 32; ++i)
                distinct += !std::exchange(seen[from->bytes[at + i]], true);
            unsigned common = 0;
            for (size_t i = 0; clean && i < 96; ++i)
                common += clean->contains(from->bytes.data() + at + i);
            if (distinct >= 12 && common <= 24) return;
        }
    }
    uint8_t next() {
        const uint8_t b = from->bytes[at];
        at = (at + 1) % from->bytes.size();
        return b;
    }
    void skip(size_t n) { at = (at + n) % from->bytes.size(); }
    // Moves ahead to where the next `len` bytes make a distinctive piece; after a long dull
    // stretch (padding), somewhere else.
    void seek_piece(Rng& r, size_t len) {
        for (int tries = 0;; ++tries) {
            if (tries % 64 == 63) at = r.below(from->bytes.size());
            if (at + len + 8 >= from->bytes.size()) at = 0;
            const uint8_t* p = from->bytes.data() + at;
            std::array<bool, 256> seen{};
            unsigned distinct = 0, common = 0;
            for (size_t i = 0; i < len; ++i)
                distinct += !std::exchange(seen[p[i]], true);
            for (size_t i = 0; clean && i + 8 <= len; ++i)
                common += clean->contains(p + i);
            if (distinct >= std::min<size_t>(len / 2, 8) && common * 4 <= len) return;
            skip(16);
        }
    }
};
Cutter g_cut;

void put_hex(uint8_t b, std::string& out) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
}

void hex_bytes(Rng& r, std::string& out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = r.next();
        for (size_t k = 0; k < 8 && i + k < n; ++k, v >>= 8) {
            out.push_back(kHexDigits[(v >> 4) & 15]);
            out.push_back(kHexDigits[v & 15]);
        }
    }
}

// Names come in runs, as in the public database: one platform, category and family for up to
// a few hundred lines, the numbers counting up.
void name(Rng& r, std::string& out) {
    static std::string family;
    static uint64_t number = 0, left = 0;
    if (left == 0) {
        family = fmt::format("{}.{}.{}", kPlatforms[r.below(kPlatforms.size())],
                             kCategories[r.below(kCategories.size())],
                             kFamilies[r.below(kFamilies.size())]);
        number = 1000000 + r.below(8000000);
        left = 1 + r.below(r.chance(10) ? 2000 : 200);
    }
    --left;
    number += 1 + r.below(3);
    fmt::format_to(std::back_inserter(out), "{}-{}-{}", family, number, r.below(3));
}

std::string hash_member(Rng& r, size_t n, size_t digest_bytes, unsigned any_size_percent) {
    std::string s;
    s.reserve(n * (digest_bytes * 2 + 40));
    for (size_t i = 0; i < n; ++i) {
        hex_bytes(r, s, digest_bytes);
        s.push_back(':');
        if (r.chance(any_size_percent)) {
            s.push_back('*');
        } else {
            fmt::format_to(std::back_inserter(s), "{}", 64 + r.below(4 << 20));
        }
        s.push_back(':');
        name(r, s);
        if (r.chance(30)) fmt::format_to(std::back_inserter(s), ":{}", 51 + r.below(200));
        s.push_back('\n');
    }
    return s;
}

std::string section_member(Rng& r, size_t n, size_t digest_bytes) {
    std::string s;
    s.reserve(n * (digest_bytes * 2 + 40));
    for (size_t i = 0; i < n; ++i) {
        fmt::format_to(std::back_inserter(s), "{}:", 512 * (1 + r.below(2048)));
        hex_bytes(r, s, digest_bytes);
        s.push_back(':');
        name(r, s);
        if (r.chance(20)) s += ":73";
        s.push_back('\n');
    }
    return s;
}

// Hex of a body signature: literal runs joined by the outside grammar's operators.
void body_hex(Rng& r, std::string& s) {
    const size_t parts = 1 + r.below(4);
    for (size_t p = 0; p < parts; ++p) {
        if (p > 0) {
            switch (r.below(6)) {
                case 0:
                    s += "*";
                    break;
                case 1:
                    fmt::format_to(std::back_inserter(s), "{{{}-{}}}", r.below(8), 8 + r.below(64));
                    break;
                case 2:
                    fmt::format_to(std::back_inserter(s), "{{{}}}", 1 + r.below(32));
                    break;
                case 3:
                    s += "??";
                    break;
                case 4:
                    s += "(";
                    hex_bytes(r, s, 1);
                    s += "|";
                    hex_bytes(r, s, 1);
                    s += ")";
                    break;
                default:
                    s += "????";
                    break;
            }
        }
        const size_t len = 4 + r.below(r.chance(20) ? 60 : 20);
        for (size_t i = 0; i < len; ++i) {
            if (r.chance(4)) {
                s += "??";
            } else {
                hex_bytes(r, s, 1);
            }
        }
    }
}

// The same, its bytes cut from real files: the gaps skip the bytes they stand for.
void body_hex_cut(Rng& r, std::string& s) {
    g_cut.start(r);
    const size_t parts = 1 + r.below(4);
    for (size_t p = 0; p < parts; ++p) {
        if (p > 0) {
            switch (r.below(6)) {
                case 0:
                    s += "*";
                    g_cut.skip(r.below(256));
                    break;
                case 1: {
                    const size_t lo = r.below(8), hi = 8 + r.below(64);
                    fmt::format_to(std::back_inserter(s), "{{{}-{}}}", lo, hi);
                    g_cut.skip(lo + r.below(hi - lo + 1));
                    break;
                }
                case 2: {
                    const size_t n = 1 + r.below(32);
                    fmt::format_to(std::back_inserter(s), "{{{}}}", n);
                    g_cut.skip(n);
                    break;
                }
                case 3:
                    s += "??";
                    g_cut.skip(1);
                    break;
                case 4: {
                    const uint8_t real = g_cut.next(), other = static_cast<uint8_t>(r.next());
                    s += "(";
                    put_hex(r.chance(50) ? real : other, s);
                    s += "|";
                    put_hex(r.chance(50) ? other : real, s);
                    s += ")";
                    break;
                }
                default:
                    s += "????";
                    g_cut.skip(2);
                    break;
            }
        }
        // Pieces long enough to be distinctive, as a person cutting them would choose.
        const size_t len = 12 + r.below(r.chance(20) ? 60 : 28);
        g_cut.seek_piece(r, len);
        for (size_t i = 0; i < len; ++i) {
            const uint8_t b = g_cut.next();
            if (r.chance(4)) {
                s += "??";
            } else {
                put_hex(b, s);
            }
        }
    }
}

std::string body_member(Rng& r, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        name(r, s);
        fmt::format_to(std::back_inserter(s), ":{}:", kTargets[r.below(kTargets.size())]);
        switch (r.below(6)) {
            case 0:
            case 1:
                s += "*";
                break;
            case 2:
                fmt::format_to(std::back_inserter(s), "EP+{}", r.below(512));
                break;
            case 3:
                fmt::format_to(std::back_inserter(s), "EOF-{}", 1 + r.below(4096));
                break;
            case 4:
                fmt::format_to(std::back_inserter(s), "{},{}", r.below(1024), 1024 + r.below(8192));
                break;
            default:
                fmt::format_to(std::back_inserter(s), "{}", r.below(4096));
                break;
        }
        s.push_back(':');
        if (g_cut.code) {
            body_hex_cut(r, s);
        } else {
            body_hex(r, s);
        }
        if (r.chance(10)) fmt::format_to(std::back_inserter(s), ":{}", 51 + r.below(200));
        s.push_back('\n');
    }
    return s;
}

std::string logical_member(Rng& r, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        name(r, s);
        fmt::format_to(std::back_inserter(s), ";Engine:{}-255,Target:{};", 51 + r.below(100),
                       r.below(8));
        const size_t subs = 2 + r.below(4);
        if (r.chance(45)) {  // an expression with alternatives, rejected by our reader
            s += "(0|1)";
            for (size_t k = 2; k < subs; ++k)
                fmt::format_to(std::back_inserter(s), "&{}", k);
        } else {
            s += "0";
            for (size_t k = 1; k < subs; ++k)
                fmt::format_to(std::back_inserter(s), "&{}", k);
        }
        if (g_cut.code) g_cut.start(r);
        for (size_t k = 0; k < subs; ++k) {
            s.push_back(';');
            if (r.chance(15)) fmt::format_to(std::back_inserter(s), "EP+{}:", r.below(256));
            if (g_cut.code) {
                g_cut.skip(r.below(512));
                const size_t len = 10 + r.below(30);
                g_cut.seek_piece(r, len);
                for (size_t n = len; n > 0; --n)
                    put_hex(g_cut.next(), s);
            } else {
                hex_bytes(r, s, 4 + r.below(24));
            }
            if (r.chance(10)) s += "::i";
        }
        s.push_back('\n');
    }
    return s;
}

std::string filename_member(Rng& r, size_t n) {
    constexpr std::array kStems = {"invoice", "document", "scan",  "payment", "order",
                                   "setup",   "update",   "photo", "resume",  "statement"};
    constexpr std::array kExts = {".exe", ".scr", ".pif", ".js", ".vbs", ".jar", ".bat"};
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        name(r, s);
        fmt::format_to(std::back_inserter(s), ":CL_TYPE_ZIP:{}_{}{}:*:*:*:*:0\n",
                       kStems[r.below(kStems.size())], r.below(100000),
                       kExts[r.below(kExts.size())]);
    }
    return s;
}

size_t scaled(double full, double scale) {
    return static_cast<size_t>(std::llround(full * scale));
}

int write_database(const fs::path& path, const std::string& prefix, double scale, uint64_t seed) {
    Rng r{seed};
    auto w = halvorne::CvdWriter::create(path, halvorne::default_cvd_header(prefix));
    if (!w) {
        std::cerr << w.error().message << "\n";
        return 1;
    }
    const std::pair<std::string, std::string> members[] = {
        {prefix + ".info", "synthetic database\n"},
        {prefix + ".hdb", hash_member(r, scaled(1.9e6, scale), 16, 0)},
        {prefix + ".hsb", hash_member(r, scaled(1.6e6, scale), 32, 40)},
        {prefix + ".mdb", section_member(r, scaled(4.7e6, scale), 16)},
        {prefix + ".msb", section_member(r, scaled(5e4, scale), 32)},
        {prefix + ".ndb", body_member(r, scaled(3e5, scale))},
        {prefix + ".ldb", logical_member(r, scaled(1.3e5, scale))},
        {prefix + ".cdb", filename_member(r, scaled(2e3, scale))},
        {prefix + ".fp", "not read\n"},
    };
    for (const auto& [member, content] : members) {
        if (auto s = w->add_member(member, content); !s) {
            std::cerr << s.error().message << "\n";
            return 1;
        }
    }
    if (auto s = w->finish(); !s) {
        std::cerr << s.error().message << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a synthetic signature database (main.cvd and daily.cvd)",
                 "halvorne-gen-db"};
    std::string out;
    double scale = 1.0;
    uint64_t seed = 1;
    app.add_option("--out", out, "Directory to write into")->required();
    app.add_option("--scale", scale, "1.0 is the size of the public database")
        ->check(CLI::Range(0.0, 10.0));
    app.add_option("--seed", seed, "Random seed");
    std::vector<std::string> cut_code, cut_text, clean_dirs;
    app.add_option("--cut-code", cut_code, "Cut signature bytes from the programs under these");
    app.add_option("--cut-text", cut_text, "... and from the text files under these");
    app.add_option("--clean", clean_dirs, "... avoiding what the files under these share");
    CLI11_PARSE(app, argc, argv);
    ByteSource code, text;
    if (!cut_code.empty()) {
        code.load(cut_code, 96u << 20);
        text.load(cut_text, 32u << 20);
        if (code.empty()) {
            std::cerr << "too few bytes to cut signatures from\n";
            return 1;
        }
        g_cut.code = &code;
        g_cut.text = text.empty() ? nullptr : &text;
        if (!clean_dirs.empty()) {
            ByteSource sample;
            sample.load(clean_dirs, 48u << 20);
            static CleanFilter filter;
            filter.load(sample);
            g_cut.clean = &filter;
        }
    }
    fs::create_directories(out);
    // main.cvd holds about three quarters of every kind, daily.cvd the rest.
    if (int rc = write_database(fs::path(out) / "main.cvd", "main", scale * 0.764, seed)) return rc;
    return write_database(fs::path(out) / "daily.cvd", "daily", scale * 0.236, seed + 1);
}
