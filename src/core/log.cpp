// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace halvorne::log {

namespace {

// Filters log records by target and level and hands them to a capture function or to a coloured
// standard error sink. The filter, sink and capture live together in one immutable State behind a
// shared pointer; changing any of them installs a new State. The emit helpers ask enabled first
// and then call write, which does no filtering of its own. Filter text goes through one item
// splitter for both parsing and validation, so the two agree on what an item is.
std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Off:
            break;
    }
    return spdlog::level::off;
}

// Prints the level as "ERROR", "WARN " ... inside the colour range.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    // The names are padded to five characters so that the columns after them line up. Levels
    // without a case of their own print as TRACE.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::err:
                text = "ERROR";
                break;
            case spdlog::level::warn:
                text = "WARN ";
                break;
            case spdlog::level::info:
                text = "INFO ";
                break;
            case spdlog::level::debug:
                text = "DEBUG";
                break;
            default:
                text = "TRACE";
                break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    // The formatter clones its custom flags when it is itself cloned; this one has no state to
    // copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// Not modified once published, so a thread holding a pointer to it can read it without the lock.
struct State {
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
    Capture capture;
};

// Guards the g_state pointer only, not the use of the State behind it.
std::mutex g_mutex;
std::shared_ptr<const State> g_state;

std::shared_ptr<spdlog::sinks::sink> make_sink(ColorMode color) {
    auto mode = color == ColorMode::Always  ? spdlog::color_mode::always
                : color == ColorMode::Never ? spdlog::color_mode::never
                                            : spdlog::color_mode::automatic;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The custom flag must be registered before set_pattern, which compiles the pattern with the
    // flags known at that time. The "Z" is literal and is right because the formatter was made
    // with UTC time.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    sink->set_level(spdlog::level::trace);
    return sink;
}

// Builds the default state on first use, so logging works before init is called. The returned
// pointer keeps that state alive even if another thread replaces it.
std::shared_ptr<const State> state() {
    std::lock_guard lock(g_mutex);
    if (!g_state) {
        g_state = std::make_shared<State>(
            State{parse_filter(kDefaultFilter), make_sink(ColorMode::Auto), nullptr});
    }
    return g_state;
}

void replace_state(State next) {
    // Allocated before the lock is taken, to keep the locked section short.
    auto fresh = std::make_shared<const State>(std::move(next));
    std::lock_guard lock(g_mutex);
    g_state = std::move(fresh);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Off:
            return "off";
        case Level::Error:
            return "error";
        case Level::Warn:
            return "warn";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
        case Level::Trace:
            return "trace";
    }
    return "off";
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char could give for non-ASCII bytes.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (Level l : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        if (lower == level_name(l)) return l;
    return std::nullopt;
}

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        // The rest after the prefix must start with "::", so "halvorne" covers "halvorne::log" but
        // not "halvornex".
        const bool covers =
            target == d.target ||
            (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
        // The longest covering target wins, and the equal sign in the comparison lets a later
        // directive replace an earlier one of the same length.
        if (covers && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    return best ? best->level : fallback;
}

namespace {

// Calls `each` with every item of a filter: the comma-separated parts, trimmed, empty ones left
// out; stops at the first call that returns false. Whether none did.
template <class F>
bool for_each_item(std::string_view spec, F&& each) {
    while (!spec.empty()) {
        const size_t comma = spec.find(',');
        const std::string_view item = trim(spec.substr(0, comma));
        // Without a comma this was the last item, and emptying spec ends the loop.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (!item.empty() && !each(item)) return false;
    }
    return true;
}

}  // namespace

// For "halvorne=info,warn" this gives one directive, halvorne at Info, and a fallback of Warn. A
// later bare level overwrites an earlier one, and a bare word that names no level becomes a target
// at Trace.
Filter parse_filter(std::string_view spec) {
    Filter f;
    for_each_item(spec, [&](std::string_view item) {
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                f.fallback = *level;
            } else {
                f.directives.push_back({std::string(item), Level::Trace});
            }
            return true;
        }
        const std::string_view target = trim(item.substr(0, eq));
        // The split is at the first equals sign, so "a=b=c" looks for a level named "b=c", finds
        // none and adds nothing.
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!target.empty() && level) f.directives.push_back({std::string(target), *level});
        return true;
    });
    return f;
}

ColorMode parse_color_mode(const char* value) {
    if (!value) return ColorMode::Auto;
    const std::string_view v(value);
    if (v == "always") return ColorMode::Always;
    if (v == "never") return ColorMode::Never;
    return ColorMode::Auto;
}

void init(Filter filter, ColorMode color) {
    // The null capture means that calling init also ends any capture set before.
    replace_state(State{std::move(filter), make_sink(color), nullptr});
}

bool filter_is_valid(std::string_view spec) {
    bool any = false;
    const bool valid = for_each_item(spec, [&](std::string_view item) {
        const size_t eq = item.find('=');
        // Without an equals sign eq is npos, and substr then takes the whole item as the target.
        const std::string_view target = trim(item.substr(0, eq));
        const bool name_ok = !target.empty() && std::ranges::all_of(target, [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == ':' || c == '-';
        });
        // Set only when an item is seen, so an empty spec or one of bare commas counts as invalid
        // although no item failed.
        any = true;
        return eq == std::string_view::npos ? name_ok || parse_level(item).has_value()
                                            : name_ok && parse_level(trim(item.substr(eq + 1)));
    });
    return valid && any;
}

void init_from_environment() {
    const char* spec = std::getenv(kFilterVariable);
    // A filter that says nothing usable is a mistake to point out, not a request for silence.
    const bool usable = !spec || filter_is_valid(spec);
    ColorMode color = parse_color_mode(std::getenv(kStyleVariable));
    // NO_COLOR (any value but empty) turns colour off unless the style asks for it outright.
    if (const char* no_color = std::getenv("NO_COLOR");
        no_color && *no_color && color == ColorMode::Auto)
        color = ColorMode::Never;
    // Must come before the warning below, which is then written through the new sink. The default
    // filter is in force in that case and lets warnings for "halvorne" through.
    init(parse_filter(spec && usable ? std::string_view(spec) : kDefaultFilter), color);
    if (!usable)
        warn("halvorne", "{}=\"{}\" is not a log filter; using \"{}\"", kFilterVariable,
             lossy_utf8(spec), kDefaultFilter);
}

void set_capture(Capture capture) {
    // The filter and sink carry over, so captured records are still filtered as before and
    // removing the capture returns to the same sink.
    auto current = state();
    replace_state(State{current->filter, current->sink, std::move(capture)});
}

bool enabled(Level level, std::string_view target) {
    // Off is the lowest level, so the filter's comparison would accept it for every target; it has
    // to be ruled out here.
    return level != Level::Off && state()->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    // One snapshot serves the whole call, and the mutex is already released when the capture or
    // sink runs.
    const auto s = state();
    if (s->capture) {
        s->capture(level, target, message);
        return;
    }
    // The message holds views of target and message, not copies, so it must be used up before this
    // function returns.
    spdlog::details::log_msg msg(
        spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
        spdlog::string_view_t(message.data(), message.size()));
    s->sink->log(msg);
    s->sink->flush();
}

}  // namespace halvorne::log
