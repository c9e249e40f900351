// False positives through the executable: the databases' own corrections (files listed as
// clean, withdrawn rules), the user's allow-list and exclusions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/text.hpp"
#include "engine/digest.hpp"
#include "support/run_halvorne.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::run_halvorne;
using testing::write_file;

std::string md5_text(std::string_view s) {
    return hex_lower(md5_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}
std::string sha_text(std::string_view s) {
    return hex_lower(sha256_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

// (file name, rule) of every detection block of a scan report.
std::set<std::pair<std::string, std::string>> detections_of(const std::string& out) {
    std::set<std::pair<std::string, std::string>> found;
    const std::regex block("  \\[[A-Za-z]+\\] ([^\n]+)\n      path  [^\n]*/([^/\n]+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), block);
         it != std::sregex_iterator(); ++it)
        found.insert({(*it)[2], (*it)[1]});
    return found;
}

const std::string kKnownGood = "a known-good file that says EVIL";
const std::string kKnownGood2 = "another that says BAD! somewhere";

struct CorrectedHome : testing::DataHome {
    CorrectedHome()
        : DataHome({{"main.hdb", md5_text("abc") + ":3:Test.Hash-1\n"},
                    {"main.ndb",
                     "Evil.Pattern-1:0:*:4556494c\nBad.Pattern-2:0:*:42414421\n"
                     "Gone.Pattern-3:0:*:474f4e45\n"},
                    {"main.cdb", "Test.Name-1:x:.pdf.exe\n"},
                    // Known-good files: by MD5 with the size, by SHA-256 of any size; lines
                    // that do not parse are skipped.
                    {"main.fp", fmt::format("{}:{}:Clean.One\nnot-a-digest:3:X\n\n",
                                            md5_text(kKnownGood), kKnownGood.size())},
                    {"main.sfp", sha_text(kKnownGood2) + ":*:Clean.Two\n"},
                    // Withdrawn rules, with further fields ignored, a comment and one that
                    // names no rule at all.
                    {"main.ign2", "Gone.Pattern-3\nTest.Hash-1:" + md5_text("abc") +
                                      "\n# a comment\nNo.Such.Rule-9\n"}}) {}
};

TEST(DatabaseCorrections, DetectionsDisappearExactlyAsListed) {
    CorrectedHome h;
    const std::pair<const char*, std::string> files[] = {
        {"evil.txt", "xxEVILxx"}, {"known-good.txt", kKnownGood},  {"known-good2.bin", kKnownGood2},
        {"gone.txt", "GONE"},     {"both.txt", "GONE and EVIL"},   {"abc.txt", "abc"},
        {"bad.txt", "BAD!"},      {"invoice.pdf.exe", kKnownGood}, {"clean.txt", "nothing"},
    };
    for (const auto& [name, content] : files)
        write_file(h.tmp / "files" / name, content);
    auto r = run_halvorne({"scan", (h.tmp / "files").native()}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    using D = std::set<std::pair<std::string, std::string>>;
    EXPECT_EQ(detections_of(r.out), (D{{"evil.txt", "Evil.Pattern-1"},
                                       {"both.txt", "Evil.Pattern-1"},
                                       {"bad.txt", "Bad.Pattern-2"}}))
        << r.out;
    // known-good (pattern), known-good2 (pattern), gone, both's withdrawn rule, abc's
    // withdrawn hash, and the name rule and pattern of the listed invoice.pdf.exe.
    EXPECT_NE(r.out.find("  threats found  3\n  allowed        7\n"), std::string::npos) << r.out;

    // The same from the compiled form that the first run wrote.
    auto again = run_halvorne({"scan", (h.tmp / "files").native()}, h.env);
    EXPECT_EQ(detections_of(again.out), detections_of(r.out));
    EXPECT_NE(again.out.find("  allowed        7\n"), std::string::npos) << again.out;

    auto info = run_halvorne({"info"}, h.env);
    EXPECT_NE(info.out.find("  name rules     1\n  allow-listed files 2\n  withdrawn rules 3\n"
                            "  load time      "),
              std::string::npos)
        << info.out;
}

}  // namespace
}  // namespace halvorne
