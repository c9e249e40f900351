// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Process-wide levelled logger with per-target filter directives, writing to standard error.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorne::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// The lower-case name of a level ("warn").
std::string_view level_name(Level level);

// Parses "error", "WARN", "off" ... (case-insensitive); empty when the text names no level.
std::optional<Level> parse_level(std::string_view text);

// A parsed filter: "target=level" items and one optional bare level for all other targets.
struct Filter {
    struct Directive {
        std::string target;
        Level level;
    };
    std::vector<Directive> directives;  // later items win over earlier ones of the same target
    Level fallback = Level::Error;      // for targets no directive covers

    // The most verbose level enabled for `target`: the directive with the longest target
    // that is `target` itself or one of its "::"-separated ancestors, else the fallback.
    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const { return level <= level_for(target); }
};

// Reads a comma-separated directive list. An item is "target=level", a bare level (for every
// other target) or a bare target (all levels). Items that do not parse are ignored.
Filter parse_filter(std::string_view spec);

// Whether `spec` is a filter with at least one item, each a level, a target, or target=level
// (targets of letters, digits, "_", "-" and "::").
bool filter_is_valid(std::string_view spec);

inline constexpr std::string_view kDefaultFilter = "halvorne=info,warn";
inline constexpr const char* kFilterVariable = "HALVORNE_LOG";
inline constexpr const char* kStyleVariable = "HALVORNE_LOG_STYLE";

enum class ColorMode { Auto, Always, Never };

// "always" and "never" exactly; anything else, or nothing, is automatic.
ColorMode parse_color_mode(const char* value);

// Installs the process-wide logger: filter from HALVORNE_LOG (default above), colour from
// HALVORNE_LOG_STYLE. Safe to call again; the last call wins.
void init_from_environment();

// Installs a logger with an explicit filter and colour mode.
void init(Filter filter, ColorMode color);

// Routes records to `capture` instead of standard error (tests); pass nullptr to undo.
using Capture = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(Capture capture);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace halvorne::log
