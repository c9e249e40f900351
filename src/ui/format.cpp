#include "ui/format.hpp"

#include <ctime>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

#include "ui/theme.hpp"

namespace halvorne::ui {

std::string duration_text(double seconds) {
    if (!(seconds >= 60)) return fmt::format("{:.1f}s", seconds);
    const auto whole = static_cast<uint64_t>(std::llround(seconds));
    return fmt::format("{}m {}s", whole / 60, whole % 60);
}

std::string speed_text(uint64_t bytes, double seconds) {
    const double speed = seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0;
    return fmt::format("{:.1f} MB/s", speed);
}

std::string counted_label(std::string_view label, size_t count) {
    if (count == 0) return std::string(label);
    return fmt::format("{}  ({})", label, count);
}

uint32_t severity_color(Severity s) {
    switch (s) {
        case Severity::Informational:
            return color::kBlue;
        case Severity::Suspicious:
            return color::kAmber;
        case Severity::Malicious:
            return color::kRed;
    }
    return color::kRed;
}

std::string local_minutes_text(std::chrono::sys_seconds t) {
    const time_t secs = t.time_since_epoch().count();
    struct tm local {};
    if (!localtime_r(&secs, &local)) return utc_minutes_text(t);
    char text[32];
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return utc_minutes_text(t);
    return text;
}

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

Standing standing_of(const AppState& app) {
    return {app.scanning, app.results.size(), app.last_outcome, app.last_failed};
}

Look chip_look(const Standing& s) {
    if (s.scanning) return {"\u25cf", "Scanning", "", color::kAccent};
    if (s.unresolved > 0) return {"!", "Threats found", "", color::kRed};
    if (!s.last) return {"\u25cf", "Ready", "", color::kMuted};
    switch (*s.last) {
        case ScanOutcome::Clean:
        case ScanOutcome::ThreatsFound:  // all of them dealt with since
            return {"\u25cf", "Protected", "", color::kGreen};
        case ScanOutcome::Cancelled:
            if (s.last_failed) return {"!", "Scan failed", "", color::kAmber};
            return {"!", "Scan cancelled", "", color::kAmber};
    }
    return {"\u25cf", "Ready", "", color::kMuted};
}

Look status_card_look(const Standing& s) {
    if (s.unresolved > 0)
        return {"!", "Threats detected", fmt::format("{} item(s) need attention", s.unresolved),
                color::kRed};
    if (s.scanning)
        return {"\u25c9", "Scan in progress", "Results appear here as they are found",
                color::kAccent};
    if (!s.last)
        return {"\u25c9", "Ready to scan", "Run a scan to check your files", color::kAccent};
    switch (*s.last) {
        case ScanOutcome::Clean:
            return {"\u2713", "No threats found", "Your last scan came back clean", color::kGreen};
        case ScanOutcome::ThreatsFound:
            return {"\u2713", "All threats dealt with", "Nothing found needs attention any more",
                    color::kGreen};
        case ScanOutcome::Cancelled:
            if (s.last_failed)
                return {"!", "Scan failed", "The last scan did not complete", color::kAmber};
            return {"!", "Scan cancelled", "The last scan was stopped before it finished",
                    color::kAmber};
    }
    return {"\u25c9", "Ready to scan", "Run a scan to check your files", color::kAccent};
}

std::vector<std::string> pattern_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim_ascii(text.substr(0, end));
        if (!line.empty()) out.emplace_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

std::string joined_lines(const std::vector<std::string>& patterns) {
    std::string out;
    for (const std::string& p : patterns)
        out += p + "\n";
    return out;
}

}  // namespace halvorne::ui
