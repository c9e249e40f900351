// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The Scan view (scan depth, a path of the user's own, detection switches, live results) and
// the Threats view (every result with its quarantine action).
#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/views.hpp"

namespace halvorne::ui {

namespace {

// Draws the Scan and Threats views, which show the same list of results. The cards never change
// the options or the path themselves: they build a new value and pass it to ctx.ask, and the next
// frames draw whatever the state then holds. The lit preset is worked out from the current
// options, so the switches and the presets cannot disagree. Both views walk the results backwards
// through lazy_rows.
bool full_selected(const ScanOptions& o) {
    return o.file_hashes && (o.section_hashes || o.logical_rules);
}
// Cannot hold together with full_selected, which needs one of these two switches on. Neither holds
// when, for example, section hashes are on and file hashes are off, and then no preset is lit.
bool quick_selected(const ScanOptions& o) {
    return !o.section_hashes && !o.logical_rules;
}

void target_card(DrawContext& ctx) {
    const AppState& app = ctx.app;
    begin_card(0, ImVec2(16, 16));
    label(ctx, "SCAN TYPE", 10, color::kMuted, Face::Bold);
    gap(8);
    // Either preset starts from the default options, so choosing one also resets switches it does
    // not name, such as archives or symlinks.
    if (toggle(ctx, "scan.preset.full", "Full scan", full_selected(app.options)))
        ctx.ask(SetOptions{default_scan_options()});
    ImGui::SameLine();
    if (toggle(ctx, "scan.preset.quick", "Quick scan", quick_selected(app.options))) {
        ScanOptions quick = default_scan_options();
        quick.section_hashes = quick.logical_rules = false;
        ctx.ask(SetOptions{quick});
    }
    gap(12);
    label(ctx, "Custom path", 12, color::kMuted);
    // The field edits a copy; the state takes the new text after the frame.
    std::string text = app.custom_path;
    // The path field takes what the two buttons leave: with an inner width of 500 and buttons of
    // 90 and 80 it gets 500 - 186 = 314, and at least 60.
    const float buttons = button_width("Browse\u2026") + button_width("Scan path") + 16;
    ImGui::SetNextItemWidth(std::max(60.0f, inner_width() - buttons));
    ImGui::PushFont(font(13));
    begin_text_field(ctx, "scan.path");
    if (ImGui::InputTextWithHint("##scan.path", "/path/to/scan", &text))
        ctx.ask(SetCustomPath{text});
    end_text_field();
    ImGui::PopFont();
    // Both calls read the rectangle of the last item, so they have to follow the input field
    // before the next button is drawn.
    record_item(ctx, "scan.path", true, text);
    focus_item(ctx, "scan.path", true);
    ImGui::SameLine();
    // Uses the local text, not app.custom_path, so an edit made in this same frame is included.
    // The start button does the same.
    if (button(ctx, "scan.browse", "Browse\u2026"))
        ctx.ask(OpenFolderChooser{ChooserPurpose::ScanFolder, text});
    ImGui::SameLine();
    if (button(ctx, "scan.start", "Scan path", !app.scanning && app.signatures))
        ctx.ask(StartCustomScan{text});
    end_card(rgb(color::kCard), 0, 0, 10);
}

void options_card(DrawContext& ctx) {
    const ScanOptions& o = ctx.app.options;
    struct Switch {
        const char* key;
        const char* text;
        // A pointer to member lets one loop read and flip any switch, so a new option needs only a
        // new row in the table.
        bool ScanOptions::*field;
    };
    static constexpr Switch kSwitches[] = {
        {"scan.check.file_hashes", "File hashes", &ScanOptions::file_hashes},
        {"scan.check.section_hashes", "Section hashes", &ScanOptions::section_hashes},
        {"scan.check.byte_patterns", "Byte patterns", &ScanOptions::byte_patterns},
        {"scan.check.logical_rules", "Logical rules", &ScanOptions::logical_rules},
        {"scan.check.name_rules", "File name rules", &ScanOptions::name_rules},
        {"scan.check.archives", "Inside archives", &ScanOptions::archives},
        {"scan.check.follow_symlinks", "Follow symlinks", &ScanOptions::follow_symlinks},
    };
    begin_card(0, ImVec2(16, 16));
    label(ctx, "DETECTION OPTIONS", 10, color::kMuted, Face::Bold);
    gap(6);
    // The row wraps: each box goes on the line when it still fits.
    const float right = ImGui::GetCursorScreenPos().x + inner_width();
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushFont(font(13));
    // The width of a checkbox is its square, the inner spacing and its text. It is measured in
    // size 13 because checkbox() draws in that size.
    const float box = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x;
    ImGui::PopFont();
    for (size_t i = 0; i < std::size(kSwitches); ++i) {
        const Switch& s = kSwitches[i];
        ImGui::PushFont(font(13));
        const float w = box + ImGui::CalcTextSize(s.text).x;
        ImGui::PopFont();
        if (i) {
            ImGui::SameLine(0, 16);
            // With the right edge at 600, a cursor at 520 and a box 95 wide, 615 is too far and
            // the box starts a new line. The first box skips this test, so no empty line can
            // precede it.
            if (ImGui::GetCursorScreenPos().x + w > right) ImGui::NewLine();
        }
        if (checkbox(ctx, s.key, s.text, o.*s.field)) {
            ScanOptions changed = o;
            // checkbox() reports only the press, so the new value is the opposite of the one in
            // the state.
            changed.*s.field = !(o.*s.field);
            ctx.ask(SetOptions{changed});
        }
    }
    end_card(rgb(color::kCard), 0, 0, 10);
}

// A heading with a "Quarantine all" button at the right end while there are results.
void results_header(DrawContext& ctx, std::string_view title, bool page_heading, const char* key) {
    // The page heading is recorded under the key "heading". The Scan view has already drawn one,
    // so its results title is a plain label.
    if (page_heading) {
        heading(ctx, title);
    } else {
        label(ctx, title, 21, color::kBright);
    }
    if (!ctx.app.results.empty()) {
        align_right(button_width("Quarantine all"));
        if (button(ctx, key, "Quarantine all")) ctx.ask(QuarantineAll{});
    }
}

}  // namespace

void draw_scan(DrawContext& ctx) {
    const AppState& app = ctx.app;
    heading(ctx, "Scan");
    gap(4);
    subtitle(ctx, "Choose a target and start a scan. Results appear as soon as they are found.");
    gap(16);
    if (app.scanning) {
        progress_card(ctx);
        gap(20);
    }
    target_card(ctx);
    gap(16);
    options_card(ctx);
    gap(16);
    results_header(ctx, "Results", false, "results.quarantine_all");
    gap(8);
    if (app.results.empty()) {
        empty_state(ctx, "No results yet", "Start a scan to see detections here.");
        return;
    }
    begin_capped_scroll("results", 360);
    const size_t n = app.results.size();  // newest first
    // Row 0 is the newest: with n = 3 the rows show indices 2, 1, 0. The empty list has returned
    // above, and i stays below n, so the index cannot wrap.
    lazy_rows(n, 4, [&](size_t i) {
        detection_card(ctx, app.results[n - 1 - i], i, CardMode::QuarantineButton);
    });
    end_capped_scroll("results");
}

void draw_threats(DrawContext& ctx) {
    const AppState& app = ctx.app;
    results_header(ctx, "Threats", true, "threats.quarantine_all");
    gap(4);
    subtitle(ctx, "Files matching the signature database.");
    gap(12);
    if (app.results.empty()) {
        empty_state(ctx, "No threats detected", "Halvorne has not found anything to worry about.");
        return;
    }
    // Fills the rest of the window, unlike the results of the Scan view, which scroll within a
    // height of at most 360.
    ImGui::BeginChild("threats", ImVec2(0, 0));
    const size_t n = app.results.size();  // newest first
    lazy_rows(n, 6, [&](size_t i) {
        detection_card(ctx, app.results[n - 1 - i], i, CardMode::QuarantineButton);
    });
    ImGui::EndChild();
}

}  // namespace halvorne::ui
