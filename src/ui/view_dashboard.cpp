// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <fmt/format.h>

#include <algorithm>

#include "ui/format.hpp"
#include "ui/views.hpp"

namespace halvorne::ui {

namespace {

// Draws the dashboard from the application state and passes what the user picks to ctx.ask as an
// intent. draw_dashboard chooses one subtitle from the signatures, the guard and the history, then
// places the status card, the tiles, the progress of a running scan and the newest detections.
// Each helper draws at the cursor the previous one left, so the order of calls is the layout.
void status_card(DrawContext& ctx) {
    const Look look = status_card_look(standing_of(ctx.app));
    begin_card(0, ImVec2(18, 18));
    ImGui::PushFont(font(26, Face::Bold));
    const ImVec2 icon = ImGui::CalcTextSize(look.icon.data(), look.icon.data() + look.icon.size());
    ImGui::PopFont();
    // The badge is a square around the icon's longer side plus 32, so the padding below centres
    // the icon. An icon of 26 by 30 gives a side of 62 with paddings of 18 and 16.
    const float badge = std::max(icon.x, icon.y) + 32;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    begin_card(badge, ImVec2((badge - icon.x) / 2, (badge - icon.y) / 2));
    label(ctx, look.icon, 26, look.color, Face::Bold);
    end_card(rgb(look.color, 0.18f), 0, 0, 40);
    ImGui::SameLine(0, 16);
    const float text_h = font_height(19, Face::Bold) + font_height(12) + 6;
    // Centres the two text lines on the badge: with a badge of 62 and a text height of 42 the text
    // starts 10 below its top. The clamp to 0 keeps a taller text from starting above the badge.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, top.y + std::max(0.0f, (badge - text_h) / 2)));
    ImGui::BeginGroup();
    label(ctx, look.title, 19, color::kBright, Face::Bold, "dashboard.card.title");
    label(ctx, look.text, 12, color::kMuted, Face::Regular, "dashboard.card.text");
    ImGui::EndGroup();
    end_card(rgb(color::kCard), rgb(color::kBorder), 1.0f, 10);
}

void action_tiles(DrawContext& ctx) {
    const bool idle = !ctx.app.scanning, can_scan = idle && ctx.app.signatures;
    struct Tile {
        const char* key;
        const char* text;
        uint32_t fill;
        Intent intent;
    };
    const Tile tiles[] = {
        {"tile.quick", "Quick scan", color::kPrimary, StartQuickScan{}},
        {"tile.custom", "Custom scan", color::kTile, ShowView{View::Scan}},
        {"tile.quarantine", "Quarantine", color::kTile, ShowView{View::Quarantine}}};
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
    for (size_t i = 0; i < std::size(tiles); ++i) {
        if (i) ImGui::SameLine();
        const Tile& t = tiles[i];
        // Goes by position in tiles: index 2, Quarantine, needs no signatures, while both scan
        // tiles do. Reordering the array means changing this test.
        const bool enabled = i == 2 ? idle : can_scan;
        if (button(ctx, t.key, t.text, enabled, 13, enabled ? t.fill : color::kDisabledTile,
                   enabled ? color::kButtonText : color::kMuted, ImVec2(18, 10)))
            ctx.ask(t.intent);
    }
    ImGui::PopStyleVar();
}

}  // namespace

void draw_dashboard(DrawContext& ctx) {
    const AppState& app = ctx.app;
    heading(ctx, "Dashboard");
    gap(4);
    // Nothing protects anyone before there are signatures to scan with, nor between scans
    // unless real-time protection runs.
    if (!app.signatures) {
        subtitle(ctx, "Scanning starts once a signature database is in place.");
    } else if (app.guard_running && app.guard) {
        subtitle(ctx, "Your system is protected by the ClamAV signature engine.");
        label(ctx,
              fmt::format("Real-time protection on since {}{} \u2014 {} files scanned",
                          local_minutes_text(std::chrono::sys_seconds(
                              std::chrono::seconds(app.guard->started_at))),
                          app.guard->block ? ", blocking detected files" : "",
                          grouped(app.guard->files_scanned)),
              13, color::kMuted, Face::Regular, "dashboard.guard");
    } else if (auto last = std::find_if(
                   app.history.begin(), app.history.end(),
                   [](const ScanRecord& r) { return r.scan_type != "Real-time protection"; });
               last != app.history.end()) {
        // The search takes the first match from the front, so this is the latest scan only while
        // history is kept newest first.
        subtitle(ctx, fmt::format("Real-time protection is off. The last scan was {}.",
                                  local_minutes_text(last->started_at)));
    } else {
        subtitle(ctx, "Real-time protection is off, and nothing has been scanned yet.");
    }
    signature_age_line(ctx, "dashboard.age");
    gap(16);
    status_card(ctx);
    gap(16);
    // While a signature job runs there is nothing to retry, so the buttons appear only when
    // signatures and job are both absent.
    if (!app.signatures && !app.signature_job) {
        signature_recovery_buttons(ctx, "dashboard");
        gap(16);
    }
    action_tiles(ctx);
    gap(20);
    if (app.scanning) {
        progress_card(ctx);
        gap(20);
    }
    label(ctx, "Recent detections", 21, color::kBright);
    if (!app.results.empty()) {
        // Continues the line of the label above, so no other item may come between the two.
        align_right(button_width("View all"));
        if (button(ctx, "dashboard.view_all", "View all")) ctx.ask(ShowView{View::Threats});
    }
    gap(8);
    if (app.results.empty()) {
        empty_state(ctx, "No detections", "Nothing has been detected in the current session.");
        return;
    }
    begin_capped_scroll("recent", 220);
    const size_t n = app.results.size();
    // With 7 results the rows show indices 6 down to 2, with 2 results indices 1 and 0. The bound
    // of n keeps n - 1 - row from wrapping below zero.
    for (size_t row = 0; row < std::min<size_t>(n, 5); ++row) {  // newest first
        detection_card(ctx, app.results[n - 1 - row], row, CardMode::SeverityLabel);
        gap(4);
    }
    end_capped_scroll("recent");
}

}  // namespace halvorne::ui
