// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace halvorne {
namespace {

// Pins down how a failure is built up and how it is worded. An Error holds its outermost message
// plus a list of causes running inwards to the root; wrap and with_context add a new outer message
// and push the old one to the front of that list. format_report prints the whole chain over
// several lines, while plain_reason picks out the root for a person to read.
TEST(ErrorReport, WithoutCauseIsOneLine) {
    EXPECT_EQ(format_report(Error{"no valid paths to scan", {}}),
              "Error: no valid paths to scan\n");
}

TEST(ErrorReport, OneCauseUsesFourSpaces) {
    EXPECT_EQ(format_report(Error{"opening /x/main.cvd", {"No such file or directory"}}),
              "Error: opening /x/main.cvd\n"
              "\n"
              "Caused by:\n"
              "    No such file or directory\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedInFiveColumns) {
    // The inner wrap runs first, so the last context added becomes the headline and the OS error
    // ends up with the highest number.
    const Error e = wrap(
        "resolving the Halvorne data directory",
        wrap("creating directory /var/lib/halvorne", Error{"Permission denied (os error 13)", {}}));
    EXPECT_EQ(format_report(e),
              "Error: resolving the Halvorne data directory\n"
              "\n"
              "Caused by:\n"
              "    0: creating directory /var/lib/halvorne\n"
              "    1: Permission denied (os error 13)\n");
}

TEST(ErrorReport, IndexesPastNineStayRightAligned) {
    Error e{"top", {}};
    // Eleven causes are the fewest that reach index 10. The number is right-aligned in five
    // columns: four spaces before 9, three before 10.
    for (int i = 0; i < 11; ++i)
        e.causes.push_back("c");
    const std::string report = format_report(e);
    // The newline at the start of the searched text ties the spaces to the start of a line;
    // without it extra indentation would go unnoticed.
    EXPECT_NE(report.find("\n    9: c\n   10: c\n"), std::string::npos) << report;
}

TEST(ErrorReport, MultiLineCausesAreIndented) {
    EXPECT_EQ(format_report(Error{"top", {"first\nsecond"}}),
              "Error: top\n\nCaused by:\n    first\n    second\n");
    // Continuation lines start under the text of their cause: seven spaces when numbered, five for
    // the index and two for ": ".
    EXPECT_EQ(format_report(Error{"top", {"a\nb", "c"}}),
              "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n");
}

TEST(ErrorWrap, KeepsTheWholeChainInOrder) {
    const Error e = wrap("outer", wrap("middle", Error{"root", {}}));
    EXPECT_EQ(e.message, "outer");
    EXPECT_EQ(e.causes, (std::vector<std::string>{"middle", "root"}));

    // Context turns a failed result's message into its first cause; a result holding a value
    // passes through unchanged.
    Result<int> failed = unexpected(Error{"root", {}});
    EXPECT_EQ(with_context(failed, "ctx").error().causes, std::vector<std::string>{"root"});
    EXPECT_EQ(with_context(Result<int>(5), "ctx").value(), 5);
}

TEST(ErrorWrap, OsErrorNamesTheCode) {
    EXPECT_EQ(os_error(2).message, "No such file or directory (os error 2)");
    EXPECT_EQ(os_error(std::make_error_code(std::errc::permission_denied)).message,
              "Permission denied (os error 13)");
}

// A failure is told to a person by its root: an OS error in plain words, another as worded.
TEST(ErrorReport, PlainReasons) {
    // Wrapping contexts are dropped, so "restoring to /a" appears in no expected text. EROFS,
    // ENOSPC and EACCES have plain words of their own, while EXDEV has none and keeps its full
    // wording, number included.
    const std::pair<Error, std::string> cases[] = {
        {wrap("restoring to /a", os_error(EROFS)), "the disk is read-only"},
        {os_error("writing /v/blob", ENOSPC), "the disk is full"},
        {wrap("moving", os_error("opening /x", EACCES)), "permission denied"},
        {wrap("restoring to /a", Error{"a file already exists at that path", {}}),
         "a file already exists at that path"},
        {Error{"file changed since it was scanned: /a", {}},
         "file changed since it was scanned: /a"},
        {os_error("linking /a", EXDEV), "linking /a: Invalid cross-device link (os error 18)"},
    };
    for (const auto& [e, plain] : cases)
        EXPECT_EQ(plain_reason(e), plain) << one_line(e);
}

}  // namespace
}  // namespace halvorne
