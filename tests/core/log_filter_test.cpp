// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace halvorne::log {
namespace {

// Covers which log records get through and where they go. A spec string is parsed into a Filter,
// which finds the level for a target and decides whether a record of a given level is enabled. The
// last test sends real records through the process-wide logger and collects them with a capture
// callback, so it has to set the filter first and remove the callback at the end.
struct FilterCase {
    std::string_view spec;
    std::string_view target;
    Level expected;
};

TEST(LogFilter, LevelForTargetFollowsDirectives) {
    // Targets match by whole "::" segments: halvorne::dbupdate is not under halvorne::db, so with
    // "halvorne=warn,halvorne::db=trace" it gets warn. A bare word is read as a level if it is
    // one, otherwise as a target.
    const FilterCase cases[] = {
        // The default: our targets at info, everything else at warn.
        {kDefaultFilter, "halvorne", Level::Info},
        {kDefaultFilter, "halvorne::db", Level::Info},
        {kDefaultFilter, "halvorne::dbupdate", Level::Info},
        {kDefaultFilter, "glfw", Level::Warn},
        {kDefaultFilter, "halvornex", Level::Warn},  // not under "halvorne"
        // No bare level: other targets only at error.
        {"halvorne=debug", "other", Level::Error},
        {"halvorne=debug", "halvorne::app", Level::Debug},
        // The longest matching target wins, whatever the order.
        {"halvorne::db=trace,halvorne=warn", "halvorne::db", Level::Trace},
        {"halvorne=warn,halvorne::db=trace", "halvorne::dbupdate", Level::Warn},
        {"halvorne=warn,halvorne::db=off", "halvorne::db", Level::Off},
        // Later items of the same target win; levels are case-insensitive; blanks are trimmed.
        {"halvorne=info, halvorne = DEBUG", "halvorne", Level::Debug},
        {"debug", "anything", Level::Debug},
        {"halvorne", "halvorne::app", Level::Trace},  // a bare target enables everything
        // Items that do not parse are ignored.
        {"halvorne=loud,warn", "halvorne", Level::Warn},
        {"=info,,error", "halvorne", Level::Error},
        {"", "halvorne", Level::Error},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_filter(c.spec).level_for(c.target), c.expected)
            << "spec '" << c.spec << "' target '" << c.target << "'";
    }
}

TEST(LogFilter, AFilterMustSaySomethingUsable) {
    for (const char* good : {"info", "halvorne=debug", "halvorne::app=trace,warn", "halvorne",
                             " warn , halvorne=info "})
        EXPECT_TRUE(log::filter_is_valid(good)) << good;
    // parse_filter still takes such specs and falls back to error, as the "" row above shows; this
    // check is how a caller learns that nothing in the spec was usable.
    for (const char* bad : {"", " , ", "halvorne=loud", "=info", "what ever", "a=b=c"})
        EXPECT_FALSE(log::filter_is_valid(bad)) << bad;
}

TEST(LogFilter, EnabledComparesVerbosity) {
    const Filter f = parse_filter(kDefaultFilter);
    EXPECT_TRUE(f.enabled(Level::Info, "halvorne::db"));
    EXPECT_FALSE(f.enabled(Level::Debug, "halvorne::db"));
    EXPECT_TRUE(f.enabled(Level::Warn, "other"));
    EXPECT_FALSE(f.enabled(Level::Info, "other"));
    // Off is below error, so even the most severe records are refused.
    EXPECT_FALSE(parse_filter("off").enabled(Level::Error, "x"));
}

TEST(LogStyle, OnlyExactLowerCaseWordsForceAMode) {
    EXPECT_EQ(parse_color_mode("always"), ColorMode::Always);
    EXPECT_EQ(parse_color_mode("never"), ColorMode::Never);
    // Unlike filter levels, these words are case-sensitive. Whatever isn't an exact match, a null
    // pointer included, means Auto.
    EXPECT_EQ(parse_color_mode("Always"), ColorMode::Auto);
    EXPECT_EQ(parse_color_mode("NEVER"), ColorMode::Auto);
    EXPECT_EQ(parse_color_mode(""), ColorMode::Auto);
    EXPECT_EQ(parse_color_mode(nullptr), ColorMode::Auto);
}

TEST(LogCapture, ReceivesOnlyEnabledRecords) {
    init(parse_filter(kDefaultFilter), ColorMode::Never);
    std::vector<std::string> seen;
    set_capture([&](Level l, std::string_view target, std::string_view msg) {
        // Target and message arrive as views, so they are copied into a string that can outlive
        // the callback.
        seen.push_back(std::string(level_name(l)) + " " + std::string(target) + " " +
                       std::string(msg));
    });
    info("halvorne::db", "loaded {} rules", 3);
    debug("halvorne::db", "hidden");
    warn("other", "shown");
    info("other", "hidden");
    // The callback refers to the local vector, so it must be removed before this test returns; a
    // later record would otherwise write to a dead object.
    set_capture(nullptr);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"info halvorne::db loaded 3 rules", "warn other shown"}));
}

}  // namespace
}  // namespace halvorne::log
