// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The Settings view: the loaded signature set and its update, the exclusions, the allow-list
// and the activity log.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "core/text.hpp"
#include "ui/format.hpp"
#include "ui/views.hpp"

namespace halvorne::ui {

namespace {

// Draws the settings page as a column of cards: signatures, exclusions and allow-list, with the
// activity log last. Text the user types takes a round trip: a changed field asks for
// EditExclusions, the UI state then supplies the text on later frames, and SaveExclusions asks for
// it to be kept. The allow-list and the log are drawn newest first in capped scroll areas, and the
// log stops after kLogLinesShown lines to bound the work per frame.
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
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new level is not handled.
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
            // Counts back from the end: with 300 entries, i = 0 is entry 299 and i = 199 is entry
            // 100, the last one shown.
            const LogEntry& e = log[log.size() - 1 - i];
            // The level is padded on the left to five characters, which lines the messages up
            // because the face is monospaced.
            label(ctx, fmt::format("{:>5}  {}", level_text(e.level), e.message), 11,
                  level_color(e.level), Face::Mono, fmt::format("log.{}", i));
        }
    }
    end_capped_scroll("log");
    end_card(rgb(color::kExtreme), 0, 0, 8);
}

// A titled field of patterns, one per line, `width` wide; true when the user changed `text`.
bool pattern_field(DrawContext& ctx, const std::string& key, const char* title, std::string& text,
                   float width) {
    ImGui::BeginGroup();
    label(ctx, title, 12, color::kMuted);
    ImGui::PushFont(font(12));
    begin_text_field(ctx, key);
    // Edits the caller's string in place and returns true in a frame that changed it. The "##"
    // prefix hides the label but keeps it as the field's ID.
    const bool edited = ImGui::InputTextMultiline(("##" + key).c_str(), &text, ImVec2(width, 90));
    end_text_field();
    ImGui::PopFont();
    // Must come before EndGroup, which makes the whole group the last item: the recorded rectangle
    // and the click test would then cover the title too.
    record_item(ctx, key, true, text);
    focus_item(ctx, key, true);
    ImGui::EndGroup();
    return edited;
}

// Both fields switch source together: the saved configuration before the first edit, the UI
// state's copies after it. That is why an edit in either field sends both texts. Sending only the
// changed one would leave the other without its current text once the flag is set.
void exclusions_card(DrawContext& ctx) {
    const AppState& app = ctx.app;
    UiState& ui = ctx.ui;
    begin_card(0, ImVec2(16, 16));
    label(ctx, "EXCLUSIONS", 10, color::kMuted, Face::Bold);
    gap(6);
    label(ctx,
          "Left out of every scan. One pattern per line: * any run of characters, ? one, [...] "
          "a set; matched against the full path and the name.",
          11, color::kMuted);
    gap(8);
    // The fields show the saved configuration until the user types into them.
    std::string files =
        ui.exclusions_edited ? ui.exclude_files_text : joined_lines(app.config.exclude_files);
    std::string folders =
        ui.exclusions_edited ? ui.exclude_folders_text : joined_lines(app.config.exclude_folders);
    // Two equal columns around the gap of 12: an inner width of 500 gives (500 - 12) / 2 = 244
    // each, with 120 as the lower limit.
    const float column = std::max(120.0f, (inner_width() - 12) / 2);
    bool edited = pattern_field(ctx, "settings.exclude_files", "Files", files, column);
    ImGui::SameLine(0, 12);
    // The |= evaluates its right side even when the first field changed. A short-circuiting ||
    // would leave the second field undrawn for that frame.
    edited |= pattern_field(ctx, "settings.exclude_folders", "Folders", folders, column);
    if (edited) ctx.ask(EditExclusions{files, folders});
    gap(10);
    // Enabled only while there are unsaved edits. The intent carries no text, as EditExclusions
    // has already handed it over.
    if (button(ctx, "settings.save_exclusions", "Save exclusions", ui.exclusions_edited))
        ctx.ask(SaveExclusions{});
    if (!app.config_file.empty()) {
        ImGui::SameLine(0, 12);
        label(ctx, "Kept in " + printable_path(app.config_file), 11, color::kMuted, Face::Regular,
              "settings.config_file");
    }
    end_card(rgb(color::kCard), 0, 0, 10);
}

void allow_list_card(DrawContext& ctx) {
    const auto& entries = ctx.app.allow_list;
    begin_card(0, ImVec2(16, 16));
    label(ctx, "ALLOW-LIST", 10, color::kMuted, Face::Bold);
    gap(6);
    if (entries.empty()) {
        label(ctx,
              "No files are allowed. Use Ignore on a threat to stop reporting a file you trust.",
              11, color::kMuted, Face::Regular, "settings.allow.empty");
    } else {
        label(ctx, "Files you trust, by their content: a changed file is scanned again.", 11,
              color::kMuted);
    }
    gap(8);
    // Long lists cost what is on screen.
    begin_capped_scroll("allow", 240);
    lazy_rows(entries.size(), 6, [&](size_t i) {
        const AllowEntry& e = entries[entries.size() - 1 - i];  // newest first
        // The id keeps keys steady when the list grows or shrinks, which a row number would not.
        const std::string key = fmt::format("settings.allow.{}", e.id);
        ImGui::PushID(key.c_str());
        const float avail = inner_width();
        const float right_edge = ImGui::GetCursorScreenPos().x + avail;
        const float right = button_width("Remove");
        ImGui::BeginGroup();
        // The text column leaves room for the button and 24 more: with 600 available and a button
        // of 70 it is 506 wide, and at least 60.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(60.0f, avail - right - 24));
        // An entry without a signature name is presented as covering every rule.
        label(ctx, e.signature.empty() ? "Every rule" : e.signature, 12, color::kBright, Face::Bold,
              key + ".rule");
        path_label(ctx, printable(e.path), 11, color::kMuted, std::max(60.0f, avail - right - 24),
                   key + ".path");
        // Shows the first 16 characters of the hash, for display only: removal goes by the entry's
        // id.
        label(ctx,
              fmt::format("sha256 {} \u2022 {} \u2022 added {}", e.sha256.substr(0, 16),
                          human_size(e.size), local_minutes_text(e.added_at)),
              10, color::kMuted, Face::Regular, key + ".detail");
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
        ImGui::SameLine();
        ImGui::SetCursorScreenPos(
            ImVec2(std::max(ImGui::GetCursorScreenPos().x, right_edge - right),
                   ImGui::GetCursorScreenPos().y));
        if (button(ctx, key + ".remove", "Remove")) ctx.ask(RemoveAllowEntry{e.id});
        ImGui::PopID();
    });
    end_capped_scroll("allow");
    end_card(rgb(color::kCard), 0, 0, 10);
}

}  // namespace

void draw_settings(DrawContext& ctx) {
    const AppState& app = ctx.app;
    heading(ctx, "Settings");
    gap(12);
    begin_card(0, ImVec2(16, 16));
    label(ctx, "SIGNATURE DATABASE", 10, color::kMuted, Face::Bold);
    gap(8);
    // The pointer is borrowed from app.signatures, which keeps owning the set while this block
    // reads it.
    if (const SignatureSet* set = app.signatures.get()) {
        signature_age_line(ctx, "settings.age");
        gap(4);
        // The first row prefers the known database versions and falls back to the names stored
        // with the loaded set. Rows and kKeys are matched by index, so a row added here needs its
        // key at the same place, or the loop reads past the end of kKeys.
        const std::pair<const char*, std::string> rows[] = {
            {"Databases", app.databases.empty()
                              ? fmt::format("{}", fmt::join(set->database_names, ", "))
                              : database_versions_text(app.databases)},
            {"Total rules", grouped(set->counts.total)},
            {"Hash / section",
             fmt::format("{} / {}", grouped(set->counts.hash), grouped(set->counts.section))},
            {"Patterns / logical",
             fmt::format("{} / {}", grouped(set->counts.pattern), grouped(set->counts.logical))},
            {"Load time", fmt::format("{:.2f}s", set->load_seconds)}};
        static constexpr const char* kKeys[] = {"settings.databases", "settings.total",
                                                "settings.hash_section",
                                                "settings.patterns_logical", "settings.load_time"};
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(12, 2));
        if (ImGui::BeginTable("signatures", 2, ImGuiTableFlags_SizingFixedFit)) {
            for (size_t i = 0; i < std::size(rows); ++i) {
                // Two cells per pass fill the two columns, so each pass starts a new table row by
                // itself.
                ImGui::TableNextColumn();
                label(ctx, rows[i].first, 12, color::kMuted);
                ImGui::TableNextColumn();
                label(ctx, rows[i].second, 12, color::kBright, Face::Regular, kKeys[i]);
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
    } else {
        // Takes title and text from the same lookup as the dashboard's status card, so both pages
        // describe the missing signatures alike.
        const Look look = status_card_look(standing_of(app));
        label(ctx, look.title, 13, look.color, Face::Bold, "settings.signatures.title");
        label(ctx, look.text, 12, color::kMuted, Face::Regular, "settings.signatures.text");
    }
    gap(12);
    // One flag covers every signature job, so an update cannot be requested while another job is
    // under way.
    const bool idle = !app.signature_job;
    if (!app.signatures) {
        // Without signatures the retry and import buttons take the place of the update button.
        // They check for a running job themselves.
        signature_recovery_buttons(ctx, "settings");
    } else if (button(ctx, "settings.update",
                      app.last_update_failed ? "Retry update" : "Update signatures", idle)) {
        ctx.ask(UpdateSignatures{});
    }
    if (!idle) {
        // Puts the job's stage on the line of whichever buttons were drawn above.
        ImGui::SameLine(0, 12);
        label(ctx, app.job_stage, 12, color::kMuted, Face::Regular, "settings.stage");
    }
    end_card(rgb(color::kCard), 0, 0, 10);
    gap(12);
    exclusions_card(ctx);
    gap(12);
    allow_list_card(ctx);
    gap(16);
    label(ctx, "Activity log", 21, color::kBright);
    gap(8);
    activity_log(ctx);
}

}  // namespace halvorne::ui
