// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace halvorne {
namespace {

// Checks the text helpers byte by byte: repairing broken UTF-8, escaping control characters for
// display, trimming, splitting into tokens and lower-casing. The path variants build on the string
// ones, so a path with broken bytes is repaired before its controls are escaped. Expected values
// are written as raw UTF-8 bytes, which keeps them independent of the source file's encoding.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    // One replacement stands for the longest run that could still have begun a valid character. E2
    // 82 is such a start and gives one; in ED A0 80 the second byte can't follow ED, so each byte
    // is replaced alone, giving three.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},      // truncated two-byte sequence
        {"\xE2\x82", R},  // truncated three-byte sequence is one subpart
        {"\xE2\x82x", R + "x"},
        {"\xED\xA0\x80", R + R + R},          // surrogates are not UTF-8
        {"\xC0\xAF", R + R},                  // overlong form
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xF0\x9F\x98", R},
        {"\x80\x80", R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << "input of " << c.in.size() << " bytes";
        // Valid input is exactly the input that repair leaves unchanged, so one table serves both
        // functions.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(DisplayPath, ShowsInvalidBytesAsReplacement) {
    EXPECT_EQ(display_path(std::filesystem::path("/tmp/a\xFE")), "/tmp/a\xEF\xBF\xBD");
}

TEST(Printable, ControlsBecomeEscapesAndNothingElseChanges) {
    // The row with a NUL gives its length, 3 + 1 + 4 = 8, because a view made from the bare
    // literal would end at "nul". C1 controls such as C2 9B are escaped by code point, but C2 A0
    // is no control and stays. Backslashes are kept as they are, so the output can't be turned
    // back into the input.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/home/u/plain name.exe", "/home/u/plain name.exe"},
        {"a\nb", "a\\nb"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string_view("nul\0here", 8), "nul\\x00here"},
        {"del\x7f", "del\\x7f"},
        {"csi\xC2\x9b"
         "2J",
         "csi\\u009b2J"},
        {"nel\xC2\x85", "nel\\u0085"},
        {"\xC2\xA0nbsp \xC3\xA9t\xC3\xA9 \xE2\x80\xA8",
         "\xC2\xA0nbsp \xC3\xA9t\xC3\xA9 \xE2\x80\xA8"},
        {"back\\slash\\n", "back\\slash\\n"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(printable(in), out) << in;
    EXPECT_EQ(printable_path(std::filesystem::path("/t/\xFF\n")), "/t/\xEF\xBF\xBD\\n");
}

}  // namespace
}  // namespace halvorne

namespace halvorne {
namespace {

TEST(Trim, AsciiAndUnicodeSetsDiffer) {
    EXPECT_EQ(trim_ascii(" \t\r\n\fx y\f "), "x y");
    EXPECT_EQ(trim_ascii("\vx\v"), "\vx\v");  // vertical tab is not ASCII whitespace here
    EXPECT_EQ(trim_unicode("\vx\v"), "x");
    // The blanks here take two or three bytes each, so trimming has to work on whole characters
    // from both ends.
    EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85"), "name");
    EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trim_unicode("  "), "");
    EXPECT_EQ(trim_ascii(""), "");
}

TEST(Trim, UnicodeTokensSplitAtAnyWhiteSpace) {
    std::vector<std::string> tokens;
    // Runs of blanks and the trailing one produce no empty tokens. The literal is split because a
    // hex escape would swallow the letters after it.
    for_each_unicode_token(
        "aa\xE2\x80\x83"
        "bb  cc\x0B"
        "dd\xC2\xA0",
        [&](std::string_view t) { tokens.emplace_back(t); });
    EXPECT_EQ(tokens, (std::vector<std::string>{"aa", "bb", "cc", "dd"}));
}

TEST(LowerCase, FullMappingsAndFinalSigma) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Invoice.EXE", "invoice.exe"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ
        {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ
        {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + dot above
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                  // ΟΣ -> ος
        {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                  // ΣΟ -> σο
        {"\xCE\xA3", "\xCF\x83"},                                  // lone Σ -> σ
        {"\xCE\x9F\xCE\xA3.exe", "\xCE\xBF\xCF\x83.exe"},          // "." is ignorable
        {"\xCE\x9F\xCE\xA3 x", "\xCE\xBF\xCF\x82 x"},
        {"\xE2\x85\xA0", "\xE2\x85\xB0"},          // Roman numeral Ⅰ
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret 𐐀
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // € unchanged
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvorne
