#include <gtest/gtest.h>

#include "core/text.hpp"

namespace halvorne {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                            // truncated two-byte sequence
        {"\xE2\x82", R},                        // truncated three-byte sequence is one subpart
        {"\xE2\x82x", R + "x"},
        {"\xED\xA0\x80", R + R + R},            // surrogates are not UTF-8
        {"\xC0\xAF", R + R},                    // overlong form
        {"\xF4\x90\x80\x80", R + R + R + R},    // beyond U+10FFFF
        {"\xF0\x9F\x98", R},
        {"\x80\x80", R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << "input of " << c.in.size() << " bytes";
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(DisplayPath, ShowsInvalidBytesAsReplacement) {
    EXPECT_EQ(display_path(std::filesystem::path("/tmp/a\xFE")), "/tmp/a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvorne
