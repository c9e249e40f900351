// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "ui/frame.hpp"

#include <fmt/format.h>

#include "app/controller.hpp"
#include "core/environment.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "ui/format.hpp"
#include "ui/views.hpp"
#include "ui/widgets.hpp"

namespace halvorne::ui {

namespace fs = std::filesystem;

namespace {

// Runs one frame of the window and carries out what was asked for in it. run_frame takes in
// pending scan and signature events, draws from a read-only AppState while collecting intents, and
// applies those intents once the drawing is done. UiState carries the current view, open dialogs,
// edited texts and timers from one frame to the next. The window is a top bar, the navigation
// beside the central view, and a status bar, each drawn between begin_panel and end_panel.
constexpr float kNavWidth = 190;
constexpr float kStatusHeight = 26;
constexpr View kViews[] = {View::Dashboard,  View::Scan,    View::Threats,
                           View::Quarantine, View::History, View::Settings};

ImVec4 vec(uint32_t hex, float alpha = 1.0f) {
    return ImGui::ColorConvertU32ToFloat4(rgb(hex, alpha));
}

// A fixed panel: its own fill and inner margin, the theme's item spacing inside.
bool begin_panel(const char* id, ImVec2 size, uint32_t fill, ImVec2 margin, bool scroll) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, vec(fill));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    // ImGui gives a child without a border no padding unless this flag is set, so the margin would
    // be lost.
    ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysUseWindowPadding;
    if (!scroll) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    const bool open = ImGui::BeginChild(id, size, false, flags);
    // The child took its fill and margin when it began. Popping both now keeps them from children
    // opened inside the panel.
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // draw_window sets the spacing to 0 so that the panels touch; this brings the gaps back for
    // the contents. It stays pushed until end_panel, so the two calls must come in pairs.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    return open;
}

// Pops the spacing from begin_panel, then closes the child. It is due whatever begin_panel
// returned, since ImGui wants an EndChild for each BeginChild.
void end_panel() {
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

void draw_chip(DrawContext& ctx) {
    const Look look = chip_look(standing_of(ctx.app));
    const bool bang = look.icon == "!";
    // The card needs its width before anything is drawn in it, so icon and title are measured
    // first. The fonts must match those of the labels below, or the card would not fit its
    // contents.
    ImFont* icon_font = bang ? font(12, Face::Bold) : font(10);
    ImGui::PushFont(icon_font);
    // A string_view need not end in a zero, so ImGui is given both ends.
    const ImVec2 icon = ImGui::CalcTextSize(look.icon.data(), look.icon.data() + look.icon.size());
    ImGui::PopFont();
    ImGui::PushFont(font(12));
    const ImVec2 text =
        ImGui::CalcTextSize(look.title.data(), look.title.data() + look.title.size());
    ImGui::PopFont();
    const float spacing = 6;
    // The 20 is the card's side margin of 10, twice.
    begin_card(icon.x + spacing + text.x + 20, ImVec2(10, 5));
    label(ctx, look.icon, bang ? 12 : 10, look.color, bang ? Face::Bold : Face::Regular);
    ImGui::SameLine(0, spacing);
    label(ctx, look.title, 12, look.color);
    end_card(rgb(color::kCard), rgb(look.color), 1.0f, 6);
}

void draw_top_bar(DrawContext& ctx) {
    // The 24 is the panel's margin of 12 above and below the title line.
    const float height = font_height(22, Face::Bold) + 24;
    begin_panel("topbar", ImVec2(0, height), color::kFaint, ImVec2(12, 12), false);
    // The items on this line differ in height, so each sets its own offset from `top`: the version
    // sits near the foot of the title, and the chip and the button are centred on it.
    const float top = ImGui::GetCursorPosY();
    label(ctx, "Halvorne", 22, color::kBright, Face::Bold);
    const float line = ImGui::GetItemRectSize().y;
    ImGui::SameLine();
    ImGui::SetCursorPosY(top + line - font_height(11) - 2);
    label(ctx, fmt::format("v{}", kVersion), 11, color::kMuted);
    ImGui::SameLine(0, 24);
    ImGui::SetCursorPosY(top + (line - (font_height(12) + 10)) / 2);
    draw_chip(ctx);

    const bool scanning = ctx.app.scanning;
    const char* text = scanning ? "Cancel" : "Quick scan";
    // The label is compared with the one from the frame before, so the time is taken just when it
    // changes, be it through a click or because a scan ended by itself.
    if (ctx.ui.action_label != text) {
        ctx.ui.action_label = text;
        ctx.ui.action_label_since = ctx.now;
    }
    align_right(button_width(text));
    ImGui::SetCursorPosY(top + (line - (font_height(13) + 6)) / 2);
    // A double click is one action: the second half neither cancels the scan the first half
    // started (the label has just changed) nor starts another when that scan was over at once.
    const bool guarded = ctx.now - ctx.ui.action_label_since < kRelabelGuard ||
                         ctx.now - ctx.ui.action_taken_at < kRelabelGuard;
    // Without signatures there is nothing to scan with; a running scan can always be cancelled.
    const bool enabled = scanning || ctx.app.signatures;
    // button comes first in the condition so that it is drawn during the guard too; with the
    // operands swapped it would vanish for that time. A guarded click is dropped, not kept for
    // later.
    if (button(ctx, "topbar.action", text, enabled) && !guarded) {
        ctx.ui.action_taken_at = ctx.now;
        if (scanning) {
            ctx.ask(CancelScan{});
        } else {
            ctx.ask(StartQuickScan{});
        }
    }
    end_panel();
}

void draw_navigation(DrawContext& ctx) {
    // A negative height leaves that much free at the bottom, where the status bar goes.
    begin_panel("nav", ImVec2(kNavWidth, -kStatusHeight), color::kCard, ImVec2(10, 10), false);
    label(ctx, "PROTECTION", 10, color::kMuted, Face::Bold);
    gap(4);
    for (View v : kViews) {
        const std::string name(view_name(v));
        size_t count = 0;
        if (v == View::Threats) count = ctx.app.results.size();
        if (v == View::Quarantine) count = ctx.app.quarantine.size();
        const std::string text = counted_label(name, count);
        const bool current = ctx.ui.view == v;
        const float h = font_height(13) + 14;
        // Each row is an invisible button over the full width, with the fill and the label drawn
        // over it. The corner is kept now because the button moves the cursor on.
        const ImVec2 min = ImGui::GetCursorScreenPos();
        const float w = ImGui::GetContentRegionAvail().x;
        // The button is called "item" in each row; the pushed view name makes the IDs differ.
        ImGui::PushID(name.c_str());
        const bool clicked = ImGui::InvisibleButton("item", ImVec2(w, h));
        ImGui::PopID();
        record_item(ctx, "nav." + name, true, text);
        // focus_item stands before `clicked` so that it runs on a click as well; the other way
        // round, || would skip it in that frame.
        if (focus_item(ctx, "nav." + name, true) || clicked) ctx.ask(ShowView{v});
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // The draw list paints in call order, so the fill of the current row must come before its
        // label.
        if (current) dl->AddRectFilled(min, ImVec2(min.x + w, min.y + h), rgb(color::kSelected), 6);
        const ImVec2 after = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(min.x + 10, min.y + 7));
        label(ctx, text, 13, current ? color::kBright : color::kMuted, Face::Regular,
              "nav." + name + ".label");
        // The label moved the cursor back into the row, so it is put where the button had left it,
        // ready for the next row. The empty Dummy follows because ImGui expects an item after the
        // cursor is set by hand, before the position may extend the window.
        ImGui::SetCursorScreenPos(after);
        ImGui::Dummy(ImVec2(0, 0));
    }
    gap(16);
    begin_card(0, ImVec2(10, 10));
    label(ctx, "SIGNATURES", 10, color::kMuted, Face::Bold);
    gap(4);
    // The pointer is null as long as no set is loaded; the card then shows a dash and whether a
    // job is running.
    if (const SignatureSet* set = ctx.app.signatures.get()) {
        label(ctx, grouped(set->counts.total), 16, color::kBright, Face::Bold, "signatures.total");
        label(ctx, "active rules", 10, color::kMuted);
        gap(6);
        label(ctx, fmt::format("{:.2f}s load", set->load_seconds), 10, color::kMuted, Face::Regular,
              "signatures.load");
    } else {
        label(ctx, "\u2014", 16, color::kBright, Face::Bold, "signatures.total");
        label(ctx, ctx.app.signature_job ? "loading\u2026" : "none yet", 10, color::kMuted,
              Face::Regular, "signatures.load");
    }
    end_card(rgb(color::kTile), 0, 0, 8);
    end_panel();
}

void draw_central(DrawContext& ctx) {
    // The one panel that may scroll. Its width of 0 takes what the navigation leaves.
    begin_panel("central", ImVec2(0, -kStatusHeight), color::kPanel, ImVec2(16, 16), true);
    switch (ctx.ui.view) {
        case View::Dashboard:
            draw_dashboard(ctx);
            break;
        case View::Scan:
            draw_scan(ctx);
            break;
        case View::Threats:
            draw_threats(ctx);
            break;
        case View::Quarantine:
            draw_quarantine(ctx);
            break;
        case View::History:
            draw_history(ctx);
            break;
        case View::Settings:
            draw_settings(ctx);
            break;
    }
    end_panel();
}

// How long the offer to undo a quarantine stays.
constexpr double kUndoSeconds = 8;

void draw_status_bar(DrawContext& ctx) {
    begin_panel("status", ImVec2(0, kStatusHeight), color::kCard, ImVec2(6, 6), false);
    // While an undo is on offer, the status text gives up the width of the button and the 12
    // pixels before it.
    const float room =
        ImGui::GetContentRegionAvail().x - (ctx.app.undo ? button_width("Undo") + 12 : 0);
    fitted_label(ctx, ctx.app.status, 12, color::kMuted, room, false, Face::Regular, "status");
    if (const auto& undo = ctx.app.undo) {
        // An offer with a new serial restarts the clock, so it gets its full 8 s and not the rest
        // of the one before.
        if (ctx.ui.undo_serial != undo->serial) {
            ctx.ui.undo_serial = undo->serial;
            ctx.ui.undo_since = ctx.now;
        }
        // The time is checked when a frame is drawn, so an offer ends with the first frame after
        // its 8 s. Here the button is left out at once, while the offer itself goes when the
        // intent is applied.
        if (ctx.now - ctx.ui.undo_since > kUndoSeconds) {
            ctx.ask(DismissUndo{});
        } else {
            ImGui::SameLine(0, 12);
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 3);
            if (button(ctx, "status.undo", "Undo")) ctx.ask(UndoQuarantine{});
        }
    }
    end_panel();
}

}  // namespace

std::string_view view_name(View v) {
    switch (v) {
        case View::Dashboard:
            return "Dashboard";
        case View::Scan:
            return "Scan";
        case View::Threats:
            return "Threats";
        case View::Quarantine:
            return "Quarantine";
        case View::History:
            return "History";
        case View::Settings:
            return "Settings";
    }
    return "Dashboard";
}

void draw_window(const AppState& app, UiState& ui, std::vector<Intent>& intents, Snapshot* snapshot,
                 double now) {
    DrawContext ctx{app, ui, intents, snapshot, now};
    read_keys(ui);
    // exchange empties the list as it is read, so one drop asks for one scan and not for another
    // in each later frame.
    if (!ui.dropped.empty()) ctx.ask(ScanDropped{std::exchange(ui.dropped, {})});
    // The headers give the state as this frame draws it, before its intents are applied. They use
    // the same functions as the chip and the card, so the two cannot disagree.
    if (snapshot) {
        snapshot->begin_frame();
        snapshot->header("view", view_name(ui.view));
        snapshot->header("scanning", app.scanning ? "1" : "0");
        snapshot->header("status", app.status);
        snapshot->header("chip", chip_look(standing_of(app)).title);
        using S = Standing::Signatures;
        const S signatures = standing_of(app).signatures;
        snapshot->header("signatures", signatures == S::Ready       ? "ready"
                                       : signatures == S::Preparing ? "preparing"
                                                                    : "missing");
        const Look card = status_card_look(standing_of(app));
        snapshot->header("card", std::string(card.title) + "|" + card.text);
    }
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    // With the normal spacing there would be gaps between the panels, and their heights would no
    // longer add up to the window's.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::Begin("##halvorne", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse);
    draw_top_bar(ctx);
    draw_navigation(ctx);
    // Puts the central panel right beside the navigation; the status bar then falls on the line
    // below both.
    ImGui::SameLine(0, 0);
    draw_central(ctx);
    draw_status_bar(ctx);
    confirm_ignore(ctx);
    folder_chooser(ctx);
    ImGui::End();
    end_focus_order(ui);
    ImGui::PopStyleVar();
}

// Carries out the intents in the order they were asked for, each one seeing what those before it
// changed.
void apply_intents(AppState& app, UiState& ui, const std::vector<Intent>& intents) {
    for (const Intent& intent : intents) {
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<T, StartQuickScan>) {
                    start_scan(app, ScanTarget{ScanKind::Quick, {}}, app.options);
                } else if constexpr (std::is_same_v<T, ShowView>) {
                    ui.view = i.view;
                } else if constexpr (std::is_same_v<T, CancelScan>) {
                    cancel_scan(app);
                } else if constexpr (std::is_same_v<T, UpdateSignatures>) {
                    request_signature_update(app);
                } else if constexpr (std::is_same_v<T, QuarantineResult>) {
                    // A refusal goes to the activity log as an error, and the remaining intents
                    // still run.
                    if (auto r = quarantine_one(app, i.key); !r)
                        log_activity(app, ActivityLevel::Error,
                                     "quarantine failed: " + r.error().message);
                } else if constexpr (std::is_same_v<T, QuarantineAll>) {
                    quarantine_all(app);
                } else if constexpr (std::is_same_v<T, ScanDropped>) {
                    // What is dropped is scanned at once, and shown in the Scan view.
                    std::vector<fs::path> paths(i.paths.begin(), i.paths.end());
                    ui.view = View::Scan;
                    // A single path also becomes the custom path; several would have no one text
                    // to set.
                    if (paths.size() == 1) set_custom_path(app, i.paths[0]);
                    start_scan(app, ScanTarget{ScanKind::Custom, std::move(paths)}, app.options);
                } else if constexpr (std::is_same_v<T, UndoQuarantine>) {
                    undo_quarantine(app);
                } else if constexpr (std::is_same_v<T, DismissUndo>) {
                    dismiss_undo(app);
                } else if constexpr (std::is_same_v<T, StartCustomScan>) {
                    const std::string path =
                        expand_home(trim_unicode(i.path), process_environment());
                    // Text that is blank after trimming starts no scan.
                    if (!path.empty())
                        start_scan(app, ScanTarget{ScanKind::Custom, {path}}, app.options);
                } else if constexpr (std::is_same_v<T, SetOptions>) {
                    set_scan_options(app, i.options);
                } else if constexpr (std::is_same_v<T, SetCustomPath>) {
                    set_custom_path(app, i.text);
                } else if constexpr (std::is_same_v<T, RestoreEntry>) {
                    restore_quarantined(app, i.id);
                } else if constexpr (std::is_same_v<T, DeleteEntry>) {
                    delete_quarantined(app, i.id);
                } else if constexpr (std::is_same_v<T, AskToEmptyQuarantine>) {
                    ui.confirm_empty = true;
                } else if constexpr (std::is_same_v<T, EmptyQuarantine>) {
                    ui.confirm_empty = false;
                    empty_quarantine_all(app);
                } else if constexpr (std::is_same_v<T, DismissEmptyQuarantine>) {
                    ui.confirm_empty = false;
                } else if constexpr (std::is_same_v<T, AskToIgnore>) {
                    ui.confirm_ignore = i.key;
                } else if constexpr (std::is_same_v<T, IgnoreResult>) {
                    ui.confirm_ignore.clear();
                    ignore_result(app, i.key, false);
                } else if constexpr (std::is_same_v<T, DismissIgnore>) {
                    ui.confirm_ignore.clear();
                } else if constexpr (std::is_same_v<T, RemoveAllowEntry>) {
                    remove_allow_entry(app, i.id);
                } else if constexpr (std::is_same_v<T, EditExclusions>) {
                    ui.exclude_files_text = i.files;
                    ui.exclude_folders_text = i.folders;
                    // Marks the fields as holding the user's own text, until a save is accepted.
                    ui.exclusions_edited = true;
                } else if constexpr (std::is_same_v<T, OpenFolderChooser>) {
                    // The start text is resolved to a directory first, so the chooser can open on
                    // something sensible even when the field is empty or names a file.
                    ui.chooser = open_folder(i.purpose, chooser_start(i.start));
                } else if constexpr (std::is_same_v<T, ChooserGo>) {
                    // Without an open chooser there is no purpose to carry over, so the request is
                    // dropped. Otherwise the purpose is kept and the rest is read anew.
                    if (ui.chooser) ui.chooser = open_folder(ui.chooser->purpose, i.dir);
                } else if constexpr (std::is_same_v<T, ChooseFolder>) {
                    // This return ends the visitor for one intent, not apply_intents, so the
                    // intents after it still run.
                    if (!ui.chooser) return;
                    // Moved out first, because the folder and the purpose are needed after the
                    // reset closes the chooser.
                    const FolderChooser chosen = std::move(*ui.chooser);
                    ui.chooser.reset();
                    if (chosen.purpose == ChooserPurpose::ScanFolder) {
                        set_custom_path(app, chosen.dir);
                    } else {
                        import_signatures(app, chosen.dir);
                    }
                } else if constexpr (std::is_same_v<T, CancelChooser>) {
                    ui.chooser.reset();
                } else if constexpr (std::is_same_v<T, RetrySignatures>) {
                    prepare_signatures(app);
                } else if constexpr (std::is_same_v<T, SaveExclusions>) {
                    // The other settings stay as they were.
                    UserConfig edited = app.config;
                    // The texts are split into patterns when saving, so blank lines and outer
                    // spaces stay in the fields while the user types.
                    edited.exclude_files = pattern_lines(ui.exclude_files_text);
                    edited.exclude_folders = pattern_lines(ui.exclude_folders_text);
                    // Saved: the fields follow the configuration again. Refused: they keep
                    // the user's text to mend.
                    if (save_user_config(app, edited)) ui.exclusions_edited = false;
                }
            },
            intent);
    }
}

// The events are drained first so that the frame shows what they brought. The intents wait until
// after Render, so the state does not change halfway through a frame. True means that intents were
// applied and the picture just drawn may be out of date.
bool run_frame(AppState& app, UiState& ui, Snapshot* snapshot, double now) {
    drain_scan_events(app);
    drain_signature_events(app);
    ImGui::NewFrame();
    std::vector<Intent> intents;
    draw_window(app, ui, intents, snapshot, now);
    ImGui::Render();
    apply_intents(app, ui, intents);
    return !intents.empty();
}

}  // namespace halvorne::ui
