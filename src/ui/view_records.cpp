// The History view (the recorded scans) and the Settings view (the loaded signature set, the
// update action and the activity log).
#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "ui/format.hpp"
#include "ui/views.hpp"

namespace halvorne::ui {

namespace {

constexpr size_t kLogLinesShown = 200;

uint32_t level_color(ActivityLevel l) {
    switch (l) {
        case ActivityLevel::Warn:
            return color::kAmber;
        case ActivityLevel::Error:
            return color::kRed;
        case ActivityLevel::Info:
            return color::kMuted;
    }
    return color::kMuted;
}

void activity_log(DrawContext& ctx) {
    const auto& log = ctx.app.activity;
    begin_card(0, ImVec2(10, 10));
    begin_capped_scroll("log", 280);
    if (log.empty()) {
        label(ctx, "No activity yet", 11, color::kMuted);
    } else {
        const size_t shown = std::min(log.size(), kLogLinesShown);
        for (size_t i = 0; i < shown; ++i) {
            const LogEntry& e = log[log.size() - 1 - i];
            label(ctx, fmt::format("{:>5}  {}", level_text(e.level), e.message), 11,
                  level_color(e.level), Face::Mono, fmt::format("log.{}", i));
        }
    }
    end_capped_scroll("log");
    end_card(rgb(color::kExtreme), 0, 0, 8);
}

}  // namespace

void draw_history(DrawContext& ctx) {
    const auto& history = ctx.app.history;
    heading(ctx, "Scan history");
    gap(4);
    subtitle(ctx, "Every scan Halvorne has run on this machine.");
    gap(12);
    if (history.empty()) {
        empty_state(ctx, "No scans yet", "Run a scan and it will show up here.");
        return;
    }
    static constexpr const char* kHeaders[6] = {"When", "Type",    "Files",
                                                "Data", "Threats", "Duration"};
    static constexpr const char* kColumns[6] = {"when", "type",    "files",
                                                "data", "threats", "duration"};
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
    if (ImGui::BeginTable("history", 6, ImGuiTableFlags_SizingFixedFit)) {
        for (const char* h : kHeaders) {
            ImGui::TableNextColumn();
            label(ctx, h, 12, color::kBright, Face::Bold);
        }
        for (size_t r = 0; r < history.size(); ++r) {
            const ScanRecord& s = history[r];
            const std::string cells[6] = {
                utc_minutes_text(s.started_at),     s.scan_type,
                fmt::format("{}", s.files_scanned), human_size(s.bytes_scanned),
                fmt::format("{}", s.threats_found), duration_text(s.duration_secs)};
            for (int c = 0; c < 6; ++c) {
                ImGui::TableNextColumn();
                uint32_t colour = color::kBright;
                if (c == 4) colour = s.threats_found > 0 ? color::kRed : color::kGreen;
                label(ctx, cells[c], 12, colour, Face::Regular,
                      fmt::format("history.{}.{}", r, kColumns[c]));
            }
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void draw_settings(DrawContext& ctx) {
    const AppState& app = ctx.app;
    const SignatureSet& set = *app.signatures;
    heading(ctx, "Settings");
    gap(12);
    begin_card(0, ImVec2(16, 16));
    label(ctx, "SIGNATURE DATABASE", 10, color::kMuted, Face::Bold);
    gap(8);
    std::string names;
    for (size_t i = 0; i < set.database_names.size(); ++i)
        names += (i ? ", " : "") + set.database_names[i];
    const std::pair<const char*, std::string> rows[] = {
        {"Databases", names},
        {"Total rules", fmt::format("{}", set.counts.total)},
        {"Hash / section", fmt::format("{} / {}", set.counts.hash, set.counts.section)},
        {"Patterns / logical", fmt::format("{} / {}", set.counts.pattern, set.counts.logical)},
        {"Load time", fmt::format("{:.2f}s", set.load_seconds)}};
    static constexpr const char* kKeys[] = {"settings.databases", "settings.total",
                                            "settings.hash_section", "settings.patterns_logical",
                                            "settings.load_time"};
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(12, 2));
    if (ImGui::BeginTable("signatures", 2, ImGuiTableFlags_SizingFixedFit)) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            ImGui::TableNextColumn();
            label(ctx, rows[i].first, 12, color::kMuted);
            ImGui::TableNextColumn();
            label(ctx, rows[i].second, 12, color::kBright, Face::Regular, kKeys[i]);
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    gap(12);
    if (button(ctx, "settings.update", "Update signatures", !app.updating))
        ctx.ask(UpdateSignatures{});
    end_card(rgb(color::kCard), 0, 0, 10);
    gap(16);
    label(ctx, "Activity log", 21, color::kBright);
    gap(8);
    activity_log(ctx);
}

}  // namespace halvorne::ui
