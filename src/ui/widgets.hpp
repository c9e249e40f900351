// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The window's building blocks: labels in the theme's faces, buttons and toggles that record
// themselves in the snapshot, cards that grow to their content, capped scrolling areas, and
// the pieces every view shares (heading, empty state, detection and progress cards).
#pragma once

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "ui/intents.hpp"
#include "ui/snapshot.hpp"
#include "ui/theme.hpp"

namespace halvorne::ui {

// What a view draws with: the state to read, the window's own state, where to put intents,
// the snapshot (null when not recording) and the time of the frame in seconds.
struct DrawContext {
    const AppState& app;
    UiState& ui;
    std::vector<Intent>& intents;
    Snapshot* snapshot = nullptr;
    double now = 0;
    bool in_modal = false;  // drawing inside a dialog: only its items take focus

    void ask(Intent i) { intents.push_back(std::move(i)); }
};

// Reads this frame's keys into the window's state: Tab and Shift+Tab (and the arrows, when no
// text is being typed) move the focus through the items drawn last frame, Enter and Space
// activate the focused one, Escape and Enter reach dialogs. A mouse click hides the focus.
void read_keys(UiState& ui);

// Ends the frame's focus order: the dialog's items when one is open, else the page's.
void end_focus_order(UiState& ui);

// Lets the last item drawn take keyboard focus (when enabled): draws the focus ring around it
// and scrolls it into view when focus has just moved to it. True when Enter or Space
// activated it this frame. A click on it gives it the focus, unseen.
bool focus_item(DrawContext& ctx, std::string_view key, bool enabled);

// Called just before a text field is drawn: when focus has just moved to it, it takes the
// keyboard; keeps the toolkit's own tabbing off it. Pair with end_text_field().
void begin_text_field(DrawContext& ctx, std::string_view key);
void end_text_field();

// Records the last item under `key` (interactive) or as a keyed text.
void record_item(DrawContext& ctx, std::string_view key, bool enabled, std::string_view label);
void record_text(DrawContext& ctx, std::string_view key, std::string_view text);

// Text drawn literally (never a format string), in a face, size and colour; recorded when a
// key is given.
void label(DrawContext& ctx, std::string_view text, float size, uint32_t color,
           Face face = Face::Regular, std::string_view key = {});

// How wide `text` is drawn at `size` in `face`.
float text_width(std::string_view text, float size, Face face = Face::Regular);

// A path drawn in lines broken after a "/" to fit `width`; recorded whole under `key`.
void path_label(DrawContext& ctx, std::string_view path, float size, uint32_t color, float width,
                std::string_view key);

// Text on one line, cut to `width` with "\u2026" (from the middle or the end); recorded whole.
void fitted_label(DrawContext& ctx, std::string_view text, float size, uint32_t color, float width,
                  bool middle, Face face, std::string_view key);

// Extra vertical space before the next item.
void gap(float height);

// A button with a constant label, its id taken from `key` so equal labels stay apart. True
// when clicked while enabled. `fill`/`text_color` 0 keep the theme's.
bool button(DrawContext& ctx, std::string_view key, const char* text, bool enabled = true,
            float size = 13, uint32_t fill = 0, uint32_t text_color = 0,
            ImVec2 padding = ImVec2(-1, -1));

// A toggle: drawn selected or not; true when clicked. Its snapshot label ends in
// " [selected]" when selected.
bool toggle(DrawContext& ctx, std::string_view key, const char* text, bool selected);

// A check box showing `value`; true when clicked (the caller asks for the new value). Its
// snapshot label ends in " [x]" when checked.
bool checkbox(DrawContext& ctx, std::string_view key, const char* text, bool value);

// The width of a button with `text` at `size` and the theme's padding.
float button_width(const char* text, float size = 13, float pad_x = -1);

// Moves to the same row, so that an item `width` wide ends at the right edge of the region.
void align_right(float width);

// A card that grows to its content: fill, border and rounding drawn behind it. `width` 0 is
// the available width. Cards nest.
void begin_card(float width, ImVec2 padding);
void end_card(ImU32 fill, ImU32 border, float border_width, float rounding);
// The inner width of the innermost open card, or the available width outside any.
float inner_width();

// A vertically scrolling area as high as its content, but at most `max_height` (the content
// height of the last frame is used, so a new height shows one frame late).
void begin_capped_scroll(const char* id, float max_height);
void end_capped_scroll(const char* id);

// Draws rows 0..n-1 down the current scrolling window, each followed by `gap` of space. Rows
// wholly outside the visible part are not drawn: the space they took when last drawn is
// kept instead, so long lists cost what is on screen.
void lazy_rows(size_t n, float gap, const std::function<void(size_t)>& draw_row);

void heading(DrawContext& ctx, std::string_view text);
void subtitle(DrawContext& ctx, std::string_view text);
void empty_state(DrawContext& ctx, std::string_view title, std::string_view text);

enum class CardMode { SeverityLabel, QuarantineButton };

// One detection: severity bar, name, path, details and, at the right end, the severity label
// or the Ignore and Quarantine buttons (asking about the result by its key). `index` is the
// card's row in its list, from the top.
void detection_card(DrawContext& ctx, const Detection& d, size_t index, CardMode mode);

// The question asked before a result is put on the allow-list ("Ignore"): names the rule and
// the file, and asks to ignore or cancel. Drawn while ui.confirm_ignore names a result.
void confirm_ignore(DrawContext& ctx);

// A dialog's two closing buttons, side by side: the confirming one (in `fill`, when given;
// Enter confirms too when `enter_confirms`) and Cancel (Escape too). Each asks for its intent
// and closes the dialog.
struct DialogChoice {
    std::string_view key;
    const char* text;
    Intent intent;
};
void dialog_buttons(DrawContext& ctx, const DialogChoice& confirm, const DialogChoice& cancel,
                    bool enter_confirms, uint32_t fill = 0);

// "Signatures from 12 Dec 2026, 2 days old" under `key`, in amber with a call to update them
// when they are older than a week; nothing when their age is unknown.
void signature_age_line(DrawContext& ctx, std::string_view key);

// Retry and "Import from a folder..." ("{prefix}.retry", "{prefix}.import"), for a window
// without signatures; disabled while a signature job runs.
void signature_recovery_buttons(DrawContext& ctx, std::string_view prefix);

// The card of a running scan: type, pulsing bar, files, data, speed, elapsed and targets.
void progress_card(DrawContext& ctx);

}  // namespace halvorne::ui
