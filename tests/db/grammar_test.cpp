// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include "db/grammar.hpp"
#include "describe.hpp"

namespace halvorne {
namespace {

using testing::describe;
using Rules = std::vector<std::string>;

// The number of hex digits picks the table: 32 go to the md5 rules and 64 to the sha rules. The
// 40-digit digest in HashLines fits neither and gives no rule.
const std::string kMd5 = "44d88612fea8a8f36de82e1278abb02f";
const std::string kSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

struct LineCase {
    std::string line;
    // As describe() prints them, which is by table and not by the order of the input.
    Rules rules;
    size_t names;  // entries in the name pool afterwards
};

// Takes the parser as a function pointer, so that the hash, section, body, logical and file name
// tests share one loop. The parsers return nothing; what a line did is read from the set
// afterwards.
void run_cases(void (*parse)(std::string_view, SignatureTables&),
               const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        // A fresh set for each case, or the rules and names of earlier lines would be counted
        // again.
        SignatureTables set;
        parse(c.line, set);
        EXPECT_EQ(describe(set), c.rules) << "line: " << c.line;
        EXPECT_EQ(set.names.size(), c.names) << "line: " << c.line;
    }
}

TEST(HashLines, FieldsSizesAndDigests) {
    // A size of "*" or 0, a missing one, and 4294967296, which is one more than 32 bits hold, all
    // lead to the any-size table. Colons after the second belong to the name, as in "Name:73". A
    // "#" cuts the line wherever it stands: after the digest it leaves no colon, so nothing is
    // added. C2 A0 is a no-break space and is trimmed like a blank, which leaves that name empty.
    run_cases(parse_hash_line,
              {
                  {kMd5 + ":68:Eicar-Test", {"md5 " + kMd5 + " 68 Eicar-Test"}, 1},
                  {"44D88612FEA8A8F36DE82E1278ABB02F:68:Upper", {"md5 " + kMd5 + " 68 Upper"}, 1},
                  {kMd5 + ":*:AnySize", {"md5* " + kMd5 + " AnySize"}, 1},
                  {kMd5 + ":0:Zero", {"md5* " + kMd5 + " Zero"}, 1},
                  {kMd5 + ":+68:Plus", {"md5 " + kMd5 + " 68 Plus"}, 1},
                  {kMd5 + ":4294967296:Overflow", {"md5* " + kMd5 + " Overflow"}, 1},
                  {kMd5 + ":TwoFields", {"md5* " + kMd5 + " TwoFields"}, 1},
                  {kMd5 + ":68:Name:73", {"md5 " + kMd5 + " 68 Name:73"}, 1},
                  {kSha + ":1024:Sha", {"sha " + kSha + " 1024 Sha"}, 1},
                  {kSha + ":*:ShaAny", {"sha* " + kSha + " ShaAny"}, 1},
                  {"  " + kMd5 + " : 68 :  Spaced \t", {"md5 " + kMd5 + " 68 Spaced"}, 1},
                  {kMd5 + ":68:Name#comment", {"md5 " + kMd5 + " 68 Name"}, 1},
                  // A bad digest adds no rule but its name stays pooled.
                  {"da39a3ee5e6b4b0d3255bfef95601890afd80709:68:Sha1", {}, 1},
                  {"44d88612fea8a8f36de82e1278abb02g:68:NotHex", {}, 1},
                  // Lines without a name or a colon, comments and blanks: nothing at all.
                  {kMd5 + ":68:", {}, 0},
                  {kMd5 + ":68: \xC2\xA0", {}, 0},
                  {kMd5, {}, 0},
                  {"#" + kMd5 + ":68:Commented", {}, 0},
                  {"   ", {}, 0},
                  {kMd5 + "#:68:Cut", {}, 0},
              });
}

TEST(SectionLines, SizeMustBeANumber) {
    // The size comes first here. "*" and "-1" are no numbers and drop the line before its name is
    // pooled, while a bad digest is noticed after that and leaves one name behind. A size of 0 is
    // a number and means any size.
    run_cases(parse_section_line,
              {
                  {"1024:" + kMd5 + ":Sec", {"sec-md5 " + kMd5 + " 1024 Sec"}, 1},
                  {"0:" + kMd5 + ":SecAny", {"sec-md5* " + kMd5 + " SecAny"}, 1},
                  {"512:" + kSha + ":SecSha", {"sec-sha " + kSha + " 512 SecSha"}, 1},
                  {"*:" + kMd5 + ":Star", {}, 0},
                  {"-1:" + kMd5 + ":Negative", {}, 0},
                  {"1024:" + kMd5 + ":", {}, 0},
                  {"1024:", {}, 0},
                  {"1024:" + kMd5, {}, 0},
                  {"1024:nothex:Pooled", {}, 1},
                  {"1024:" + kMd5 + ":A:B", {"sec-md5 " + kMd5 + " 1024 A:B"}, 1},
              });
}

TEST(BodyLines, PiecesOffsetsAndTargets) {
    // If the offset field has a sign, the text after it is read as minimum and maximum: "EP+40"
    // gives 40, "EOF-512" gives 512, and "5,+9,7" is read from "9,7". Without a sign "5,9,7" gives
    // 5 and 9, and the third number is ignored. A part that is no decimal number becomes 0, as
    // with "0x40", the "-5" left of "+-5", or the x in "5,x".
    run_cases(
        parse_body_line,
        {
            {"Sig:0:*:4d5a9000*5045004c",
             {"pat 4d5a9000 mask=- off=0,0 t=0x0 Sig", "pat 5045004c mask=- off=0,0 t=0x0 Sig"},
             2},
            {"W:1:EP+40:aa??bb", {"pat aa00bb mask=010 off=40,0 t=0x1 W"}, 1},
            {"O:CL_TYPE_PE:EP+0x40:aabbccdd", {"pat aabbccdd mask=- off=0,0 t=0x8 O"}, 1},
            {"O:4:10,20:aabbccdd", {"pat aabbccdd mask=- off=10,20 t=0x8 O"}, 1},
            {"O:0:EOF-512:aabbccdd", {"pat aabbccdd mask=- off=512,0 t=0x0 O"}, 1},
            {"O:31:100:aabbccdd", {"pat aabbccdd mask=- off=100,0 t=0x0 O"}, 1},
            {"O:cl_type_pe:+-5:aabbccdd", {"pat aabbccdd mask=- off=0,0 t=0x0 O"}, 1},
            {"O:26:5,x:aabbccdd", {"pat aabbccdd mask=- off=5,0 t=0x200 O"}, 1},
            {"O:CL_TYPE_ELF64:5,+9,7:aabbccdd", {"pat aabbccdd mask=- off=9,7 t=0x100 O"}, 1},
            {"O:CL_TYPE_ELF64:5,9,7:aabbccdd", {"pat aabbccdd mask=- off=5,9 t=0x100 O"}, 1},
            {"O:0:*:aa bb", {"pat aabb mask=- off=0,0 t=0x0 O"}, 1},
            {"O:0:*:aabb{10-20}ccdd", {"pat aabb1020ccdd mask=- off=0,0 t=0x0 O"}, 1},
            {"O:0:*:(aa|bb)cc", {"pat aabbcc mask=- off=0,0 t=0x0 O"}, 1},
            // A lone "?" is the byte 0x3f; a lone digit is its high nibble.
            {"O:0:*:a?bc", {"pat a03fbc mask=- off=0,0 t=0x0 O"}, 1},
            {"O:0:*:???", {"pat 003f mask=10 off=0,0 t=0x0 O"}, 1},
            // Further colons belong to the hex field; empty and undecodable pieces are dropped.
            {"O:0:*:aabb:ccdd", {"pat aabbccdd mask=- off=0,0 t=0x0 O"}, 1},
            {"O:0:*:**aabb** ** zz", {"pat aabb mask=- off=0,0 t=0x0 O"}, 1},
            {"O:0:*:", {}, 0},
            {"O:0:*", {}, 0},
            {":0:*:aabb", {}, 0},
            {"O:0:*:aa#bb", {"pat aa mask=- off=0,0 t=0x0 O"}, 1},
        });
}

TEST(BodyLines, MaskSpansSeveralWords) {
    SignatureTables set;
    std::string hex;
    // 70 bytes need two mask words of 64 bits. The wildcard is byte 65, which is bit 65 - 64 = 1
    // of the second word.
    for (int i = 0; i < 70; ++i)
        hex += i == 65 ? "??" : "ab";
    parse_body_line("Long:0:*:" + hex, set);
    ASSERT_EQ(set.patterns.rules.size(), 1u);
    const auto words = set.patterns.mask(set.patterns.rules[0]);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], uint64_t{1} << 1);
}

TEST(BodyLines, PieceTextReadsBackAsWritten) {
    // Texts that render from their bytes are not stored; all read back exactly as written.
    const std::string_view pieces[] = {"4d5a9000",        "aa??bb",    "AABBCCDD", "aa bb",
                                       "aabb{10-20}ccdd", "(aa|bb)cc", "a?bc",     "???",
                                       "0a0b??0c"};
    // All pieces go into one set. None holds a "*", so each line adds exactly one rule, and rule i
    // belongs to pieces[i].
    SignatureTables set;
    for (const std::string_view piece : pieces)
        parse_body_line("P:0:*:" + std::string(piece), set);
    ASSERT_EQ(set.patterns.rules.size(), std::size(pieces));
    size_t rendered = 0;
    for (size_t i = 0; i < std::size(pieces); ++i) {
        const PatternRule& rule = set.patterns.rules[i];
        EXPECT_EQ(set.patterns.text(rule), pieces[i]);
        rendered += rule.text_len == PatternRule::kRenderedText;
    }
    EXPECT_EQ(rendered, 3u);  // 4d5a9000, aa??bb, 0a0b??0c
}

// Texts that do not render from their bytes refer to them for their runs of hex pairs: the pool
// holds little more than what is not hex, and a reference past the bytes reads as empty.
TEST(BodyLines, StoredTextsReferToTheirBytes) {
    // 40 digits, or 20 bytes. The pieces place this run at the start, in the middle and at the
    // end, once without its first three bytes, and next to "AA", whose upper case cannot be
    // rendered from a byte.
    const std::string run = "4883ec28488b0d1122334455667788e8c3c3c3c3";
    const std::string pieces[] = {
        run + "{10-20}" + run.substr(6) + "(aa|bb)" + run,  // the same run twice
        "aabb{4}" + run + "??cc",
        "(" + run + "|00)" + run.substr(0, 6),
        "AA" + run + "bb{1}cc",
    };
    SignatureTables set;
    size_t written = 0;
    for (const std::string& piece : pieces) {
        parse_body_line("P:0:*:" + piece, set);
        written += piece.size();
    }
    ASSERT_EQ(set.patterns.rules.size(), std::size(pieces));
    for (size_t i = 0; i < std::size(pieces); ++i)
        EXPECT_EQ(set.patterns.text(set.patterns.rules[i]), pieces[i]);
    // The four pieces are 128 + 51 + 51 + 49 = 279 characters long, so the pool has to stay below
    // 69 bytes. Storing even two of the long runs as text would exceed that.
    EXPECT_LT(set.patterns.text_pool.size(), written / 4);

    // Works on a copy of the rule; the set and its pools stay as they are.
    PatternRule wrong = set.patterns.rules[0];
    wrong.bytes_len = 4;  // its references now point past its bytes
    EXPECT_EQ(set.patterns.text(wrong), "");
}

TEST(BodyLines, StoredTextsArePackedAndReadBackWhole) {
    // Runs of hex pairs are stored as their bytes (longer than one length byte can count, of
    // odd length, beside upper-case hex and every other character), and come back as written.
    const std::string long_run = [] {
        // 300 digits make 150 bytes. Counted in digits, the run exceeds the 255 that one byte can
        // hold.
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "0123456789abcdef"[i % 16];
        return s;
    }();
    // The fourth text is split into several literals because a hex escape takes in all hex digits
    // that follow: in "\xA9aa" the two letters would become part of the escape.
    const std::string texts[] = {"aabb{1-2}" + long_run + "(cc|dd)",
                                 "abc{2}ccddeeff",
                                 "aa(BB|cc)dd",
                                 "\xC3\xA9"
                                 "aa\xFF"
                                 "{1}bbcc",
                                 "(0a|0b)",
                                 "f"};
    PatternStore store;
    size_t written = 0;
    for (const std::string& text : texts) {
        // No bytes were added for this rule, so its text has none to refer to and the runs must be
        // packed into the pool itself.
        PatternRule rule{};
        store.add_text(rule, text);
        EXPECT_EQ(store.text(rule), text);
        written += text.size();
    }
    // 361 characters were written, so the pool must stay below 270 bytes. The long run brings the
    // saving; the short texts have little to pack.
    EXPECT_LT(store.text_pool.size(), written * 3 / 4);
    // A stored text cut short reads as empty, never past the pool.
    PatternRule cut{};
    store.add_text(cut, long_run);
    --cut.text_len;
    EXPECT_EQ(store.text(cut), "");
}

TEST(TargetBits, NumbersAndNames) {
    // The bit cannot be worked out from the number by one shift: 1, 3 and 4 set bit n - 1, while
    // 9, 27 and 30 set bit n, and 26 shares 0x200 with 9. Names are matched with their letter
    // case, so "cl_type_pe" gives 0, as do 31 and a number too large for 32 bits.
    const std::pair<std::string_view, uint32_t> cases[] = {{"CL_TYPE_PE", 0x8},
                                                           {"CL_TYPE_EXE", 0x8},
                                                           {"1", 0x1},
                                                           {"3", 0x4},
                                                           {"9", 0x200},
                                                           {"26", 0x200},
                                                           {"27", 0x8000000},
                                                           {"30", 0x40000000},
                                                           {"0", 0},
                                                           {"31", 0},
                                                           {"cl_type_pe", 0},
                                                           {"CL_TYPE_ANY", 0},
                                                           {"CL_TYPE_SWF", 0x200},
                                                           {"+4", 0x8},
                                                           {"99999999999", 0}};
    for (const auto& [field, bits] : cases)
        EXPECT_EQ(target_bits(field), bits) << field;
}

// A line is kept if its expression joins different subsignature numbers with "&"; parentheses and
// blanks do not matter. An "or", a repeated number, a comparison or an empty expression drops the
// line. So does one subsignature with a modifier such as "::i" or with bad hex. Nothing remains of
// a dropped line, not even its name, unlike a hash line with a bad digest.
TEST(LogicalLines, ConjunctionsAndSubsignatures) {
    run_cases(
        parse_logical_line,
        {
            {"Sig;Engine:51-255,Target:1;0&1;aabbccdd;11223344", {"ldb aabbccdd|11223344 Sig"}, 1},
            {"Sig;T;(0&1);aabb;ccdd", {"ldb aabb|ccdd Sig"}, 1},
            {"Sig;T;0 & 1;aabb;ccdd", {"ldb aabb|ccdd Sig"}, 1},
            {"Sig;T;((0&1));aabb;ccdd", {"ldb aabb|ccdd Sig"}, 1},
            {"Sig;T;0|1;aabb;ccdd", {}, 0},
            {"Sig;T;0&0;aabb;ccdd", {}, 0},
            {"Sig;T;(0&1)|2;aabb;ccdd", {}, 0},
            {"Sig;T;0>1;aabb", {}, 0},
            {"Sig;T;;aabb", {}, 0},
            {"Sig;T", {}, 0},
            // Offsets before a colon are dropped; "??" and "?x" give 0; tokens split at blanks.
            {"Sig;T;0&1;0:aabb;EOF-10:ccdd", {"ldb aabb|ccdd Sig"}, 1},
            {"Sig;T;0;??aa?x;aa bb\xE2\x80\x83"
             "cc",
             {"ldb 00aa00|aa|bb|cc Sig"},
             1},
            {"Sig;T;0;aabb::i", {}, 0},
            {"Sig;T;0;aabb::ii", {}, 0},
            {"Sig;T;0;0:aazz", {}, 0},
            {"Sig;T;0;aabb", {"ldb aabb Sig"}, 1},
            {"  # comment;T;0;aabb", {}, 0},
            {"\xC2\xA0Sig#1;T;0;aabb\xC2\xA0", {"ldb aabb Sig#1"}, 1},
            {" ;T;0;aabb", {}, 0},
        });
}

TEST(FilenameLines, LowerCasedTextAfterTheSecondColon) {
    // The text ends at the third colon, is trimmed and then lower-cased beyond ASCII too: C3 89
    // becomes C3 A9. If nothing is left after trimming, no rule and no name are added. Here a "#"
    // inside the text does cut the line, so "te#xt" leaves "te".
    run_cases(parse_filename_line,
              {
                  {"Sig:CL_TYPE_ZIP:Invoice.EXE:rest", {"cdb invoice.exe Sig"}, 1},
                  {"Sig::  Setup.exe  ", {"cdb setup.exe Sig"}, 1},
                  {"Sig::\xC3\x89T\xC3\x89.scr", {"cdb \xC3\xA9t\xC3\xA9.scr Sig"}, 1},
                  {"Sig:x", {}, 0},
                  {"Sig:", {}, 0},
                  {"Sig:a:", {}, 0},
                  {"Sig:a: :x", {}, 0},
                  {":a:text", {}, 0},
                  {"Sig:a:te#xt", {"cdb te Sig"}, 1},
              });
}

TEST(ParseUnsigned, OnlyDigitsWithOnePlus) {
    EXPECT_EQ(parse_unsigned("0"), 0u);
    EXPECT_EQ(parse_unsigned("+17"), 17u);
    EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
    // One more than 64 bits can hold: overflow gives no value instead of wrapping to 0.
    EXPECT_FALSE(parse_unsigned("18446744073709551616"));
    // The second argument is the largest value accepted, itself included.
    EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX), UINT32_MAX);
    EXPECT_FALSE(parse_unsigned("4294967296", UINT32_MAX));
    // Blanks are not skipped here, so a caller has to trim the field first. At most one plus is
    // allowed and a digit must follow it.
    for (auto bad : {"", "+", "-", "-1", "++1", "1a", " 1", "0x10"})
        EXPECT_FALSE(parse_unsigned(bad)) << bad;
}

}  // namespace
}  // namespace halvorne
