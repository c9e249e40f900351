// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "ui/widgets.hpp"

#include <imgui_internal.h>  // ClearActiveID

#include <algorithm>
#include <chrono>
#include <memory>

#include "ui/format.hpp"

namespace halvorne::ui {

namespace {

// Supplies the controls and layout helpers the views are built from, on top of ImGui. A control
// draws its item, records it in the snapshot if there is one, and registers with focus_item, which
// also reports activation by key. The keyboard works across frames: read_keys must run before the
// controls, using the order collected in the previous frame, and end_focus_order after them to
// publish the new one. Cards form a stack, so begin_card and end_card must be paired and nested,
// and inner_width measures against the innermost one.
ImVec4 vec(uint32_t hex, float alpha = 1.0f) {
    return ImGui::ColorConvertU32ToFloat4(rgb(hex, alpha));
}

// One open card: its content goes to channel 1, the background is added to channel 0 when
// the card ends and its size is known.
struct OpenCard {
    // Each card has its own splitter because cards nest on one draw list, and the draw list's
    // built-in channel split cannot be nested.
    ImDrawListSplitter splitter;
    // The outer top left corner in screen coordinates, which stay valid inside child windows.
    ImVec2 min;
    ImVec2 pad;
    // The outer width, padding included.
    float width;
};

// The innermost card is at the back. The cards are held by pointer so that a growing vector moves
// pointers and not the splitters with their buffers.
std::vector<std::unique_ptr<OpenCard>>& open_cards() {
    static std::vector<std::unique_ptr<OpenCard>> cards;
    return cards;
}

}  // namespace

namespace {

bool key_pressed(ImGuiKey key) {
    // The index is negative for a key the backend has not mapped, and such a key counts as not
    // pressed.
    const int index = ImGui::GetKeyIndex(key);
    return index >= 0 && ImGui::IsKeyPressed(index);
}

}  // namespace

// Clears the flags first, so each lasts one frame. Tab moves the focus even out of a text field,
// while the arrows move it only when the ring is visible and nobody is typing, since a field needs
// them for its cursor.
void read_keys(UiState& ui) {
    const ImGuiIO& io = ImGui::GetIO();
    ui.focus_moved = ui.focus_activate = ui.key_escape = ui.key_enter = false;
    // A click hides the ring but keeps the focused key, so a later Tab goes on from there.
    if (io.MouseClicked[0]) ui.focus_visible = false;
    const bool typing = io.WantTextInput;
    int move = 0;
    if (key_pressed(ImGuiKey_Tab)) {
        move = io.KeyShift ? -1 : 1;
    } else if (!typing && ui.focus_visible) {
        if (key_pressed(ImGuiKey_UpArrow)) move = -1;
        if (key_pressed(ImGuiKey_DownArrow)) move = 1;
    }
    const std::vector<std::string>& order = ui.focus_order;
    if (move != 0 && !order.empty()) {
        const auto at = std::find(order.begin(), order.end(), ui.focused);
        const size_t n = order.size();
        // A focused key that is no longer in the order starts at the first item going forward, at
        // the last going back. Otherwise n is added before the modulo so that a step back wraps:
        // with n = 5, position 0 and move -1 the unsigned sum comes to 4.
        size_t i = move > 0 ? 0 : n - 1;
        if (at != order.end())
            i = (static_cast<size_t>(at - order.begin()) + n + static_cast<size_t>(move)) % n;
        ui.focused = order[i];
        ui.focus_visible = ui.focus_moved = true;
        if (typing) ImGui::ClearActiveID();  // the field being typed in lets go of the keys
    }
    // Read before the typing test, so Escape also cancels a dialog while a field has the keyboard.
    // Enter and Space belong to the field then.
    ui.key_escape = key_pressed(ImGuiKey_Escape);
    const bool enter = key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter);
    if (typing) return;
    const bool on_item =
        ui.focus_visible && std::find(order.begin(), order.end(), ui.focused) != order.end();
    // Enter goes either to the focused item or to key_enter, not both. With the focus on a cancel
    // button it therefore cannot trigger the default confirmation in dialog_buttons.
    if (on_item && (enter || key_pressed(ImGuiKey_Space))) {
        ui.focus_activate = true;
    } else if (enter) {
        ui.key_enter = true;
    }
}

// A dialog counts as open when its controls registered keys this frame. Its order then replaces
// that of the views, which keeps Tab inside it. The focus is saved on the frame it appears and
// restored on the frame it is gone, so both tests must run before dialog_open is updated.
void end_focus_order(UiState& ui) {
    const bool dialog = !ui.modal_focus_next.empty();
    if (dialog && !ui.dialog_open) ui.focus_before_dialog = ui.focused;
    if (!dialog && ui.dialog_open) ui.focused = ui.focus_before_dialog;
    ui.dialog_open = dialog;
    // Both operands are lvalues, so the chosen list is moved and not copied. The clears below then
    // give both lists a known empty state for the next frame.
    ui.focus_order = std::move(dialog ? ui.modal_focus_next : ui.focus_next);
    ui.focus_next.clear();
    ui.modal_focus_next.clear();
}

// Call it directly after the item, as the click test and the rectangle refer to the last one
// drawn. It has to be called every frame, or the item drops out of the Tab order. Disabled items
// are left out on purpose.
bool focus_item(DrawContext& ctx, std::string_view key, bool enabled) {
    if (!enabled) return false;
    UiState& ui = ctx.ui;
    (ctx.in_modal ? ui.modal_focus_next : ui.focus_next).emplace_back(key);
    // A mouse press returns false here because the ImGui widget reports it itself. Only the focus
    // follows the mouse, without a ring.
    if (ImGui::IsItemClicked()) {
        ui.focused = std::string(key);
        ui.focus_visible = false;
        return false;
    }
    if (ui.focused != key) return false;
    if (ui.focus_visible) {
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - 2, min.y - 2),
                                            ImVec2(max.x + 2, max.y + 2), rgb(color::kFocus), 6, 0,
                                            2);
        // Scrolls only in the frame the focus moved. Doing it every frame would undo the user's
        // own scrolling.
        if (ui.focus_moved) ImGui::SetScrollHereY(0.5f);
        if (ctx.snapshot) ctx.snapshot->header("focus", key);
    }
    if (!ui.focus_activate) return false;
    ui.focus_activate = false;  // one item acts on one key press
    return true;
}

void begin_text_field(DrawContext& ctx, std::string_view key) {
    // Acts on the next item, so it must precede the field, and only when the focus has just
    // arrived: repeating it would keep taking the keyboard back.
    if (ctx.ui.focus_moved && ctx.ui.focused == key) ImGui::SetKeyboardFocusHere();
    // Takes the field out of ImGui's own Tab order, since read_keys handles Tab. end_text_field
    // undoes it.
    ImGui::PushAllowKeyboardFocus(false);
}

void end_text_field() {
    ImGui::PopAllowKeyboardFocus();
}

// Reads the last item's rectangle, so nothing may be drawn between the item and this call. The
// clip rectangle goes along with it because an item in a scroll area may be partly or wholly cut
// off.
void record_item(DrawContext& ctx, std::string_view key, bool enabled, std::string_view text) {
    if (!ctx.snapshot) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ctx.snapshot->item(key, enabled, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                       dl->GetClipRectMin(), dl->GetClipRectMax(), text);
}

void record_text(DrawContext& ctx, std::string_view key, std::string_view text) {
    if (!ctx.snapshot) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ctx.snapshot->text(key, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), dl->GetClipRectMin(),
                       dl->GetClipRectMax(), text);
}

namespace {

// Draws `shown` in a face, size and colour and records `whole` under `key` (when given).
void shown_as(DrawContext& ctx, std::string_view shown, std::string_view whole, float size,
              uint32_t color, Face face, std::string_view key) {
    ImGui::PushFont(font(size, face));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(color));
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // Records the whole text, so the snapshot holds the full string even where the screen shows a
    // wrapped or shortened one.
    if (!key.empty()) record_text(ctx, key, whole);
}

}  // namespace

void label(DrawContext& ctx, std::string_view text, float size, uint32_t color, Face face,
           std::string_view key) {
    shown_as(ctx, text, text, size, color, face, key);
}

float text_width(std::string_view text, float size, Face face) {
    ImGui::PushFont(font(size, face));
    const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    ImGui::PopFont();
    return w;
}

void path_label(DrawContext& ctx, std::string_view path, float size, uint32_t color, float width,
                std::string_view key) {
    // The width is measured in the regular face because the text is drawn in it below. A different
    // face would break the lines at the wrong places.
    const std::string lines =
        wrap_at_separators(path, width, [&](std::string_view t) { return text_width(t, size); });
    shown_as(ctx, lines, path, size, color, Face::Regular, key);
}

void fitted_label(DrawContext& ctx, std::string_view text, float size, uint32_t color, float width,
                  bool middle, Face face, std::string_view key) {
    auto measure = [&](std::string_view t) { return text_width(t, size, face); };
    const std::string shown =
        middle ? elide_middle(text, width, measure) : elide_end(text, width, measure);
    shown_as(ctx, shown, text, size, color, face, key);
}

void gap(float height) {
    // Adds to the item spacing ImGui has already left after the last item, and does not replace
    // it.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height);
}

// Matches button() only when size and padding are the same in both calls. A negative pad_x means
// the style's own padding: a text of 60 with a padding of 10 gives 80. The true argument leaves
// out anything after "##", which is not drawn.
float button_width(const char* text, float size, float pad_x) {
    ImGui::PushFont(font(size));
    const float w = ImGui::CalcTextSize(text, nullptr, true).x;
    ImGui::PopFont();
    return w + 2 * (pad_x >= 0 ? pad_x : ImGui::GetStyle().FramePadding.x);
}

bool button(DrawContext& ctx, std::string_view key, const char* text, bool enabled, float size,
            uint32_t fill, uint32_t text_color, ImVec2 padding) {
    ImGui::PushID(key.data(), key.data() + key.size());
    // A button that cannot be used looks it: a dim fill and muted text, whatever its colours.
    if (!enabled) {
        fill = color::kDisabledTile;
        text_color = color::kMuted;
    }
    int colors = 0;
    // A fill or text colour of 0 keeps the theme's own, so pure black cannot be requested. The
    // counter makes the single pop below match whatever was pushed.
    if (fill) {
        ImGui::PushStyleColor(ImGuiCol_Button, vec(fill));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec(fill));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec(fill));
        colors += 3;
    }
    if (text_color) {
        ImGui::PushStyleColor(ImGuiCol_Text, vec(text_color));
        ++colors;
    }
    // A negative x keeps the style's padding. The pop below repeats the same test to stay
    // balanced.
    if (padding.x >= 0) ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    ImGui::PushFont(font(size));
    if (!enabled) ImGui::BeginDisabled();
    const bool pressed = ImGui::Button(text);
    if (!enabled) ImGui::EndDisabled();
    ImGui::PopFont();
    if (padding.x >= 0) ImGui::PopStyleVar();
    ImGui::PopStyleColor(colors);
    ImGui::PopID();
    record_item(ctx, key, enabled, text);
    // Stored on its own line because pressed || focus_item(...) would skip the call on a mouse
    // press, and the button would be missing from the focus order for that frame.
    const bool activated = focus_item(ctx, key, enabled);
    return (pressed || activated) && enabled;
}

bool toggle(DrawContext& ctx, std::string_view key, const char* text, bool selected) {
    ImGui::PushID(key.data(), key.data() + key.size());
    if (selected) {
        ImGui::PushStyleColor(ImGuiCol_Button, vec(color::kSelected));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec(color::kSelected));
    }
    ImGui::PushFont(font(13));
    const bool pressed = ImGui::Button(text);
    ImGui::PopFont();
    if (selected) ImGui::PopStyleColor(2);
    ImGui::PopID();
    record_item(ctx, key, true, selected ? std::string(text) + " [selected]" : text);
    // focus_item stands first so that it runs even when the mouse has pressed the item.
    return focus_item(ctx, key, true) || pressed;
}

bool checkbox(DrawContext& ctx, std::string_view key, const char* text, bool value) {
    ImGui::PushID(key.data(), key.data() + key.size());
    // ImGui flips this copy, not the caller's value. The tick therefore changes for good only once
    // the state does.
    bool shown = value;
    ImGui::PushFont(font(13));
    const bool pressed = ImGui::Checkbox(text, &shown);
    ImGui::PopFont();
    ImGui::PopID();
    record_item(ctx, key, true, value ? std::string(text) + " [x]" : text);
    return focus_item(ctx, key, true) || pressed;
}

void align_right(float width) {
    // The right edge is taken before SameLine, while the cursor is still at the start of a line:
    // 20 plus 600 available gives 620. An item 80 wide then starts at 540, or after the previous
    // item if that ends further right.
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    ImGui::SameLine();
    const float x = std::max(ImGui::GetCursorScreenPos().x, right - width);
    ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
}

void begin_card(float width, ImVec2 padding) {
    auto card = std::make_unique<OpenCard>();
    card->pad = padding;
    card->min = ImGui::GetCursorScreenPos();
    // inner_width() must run before this card is pushed, so that a nested card measures against
    // the one around it.
    card->width = width > 0 ? width : inner_width();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    card->splitter.Split(dl, 2);
    card->splitter.SetCurrentChannel(dl, 1);
    ImGui::SetCursorScreenPos(ImVec2(card->min.x + padding.x, card->min.y + padding.y));
    ImGui::BeginGroup();
    // Wraps text at the inner right edge: a card 400 wide with a padding of 16 leaves 400 - 32 =
    // 368.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card->width - 2 * padding.x);
    open_cards().push_back(std::move(card));
}

// Must run in the same window as its begin_card, since it merges into that window's draw list, and
// needs an open card: back() on an empty stack is undefined.
void end_card(ImU32 fill, ImU32 border, float border_width, float rounding) {
    std::unique_ptr<OpenCard> card = std::move(open_cards().back());
    open_cards().pop_back();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImVec2 max = ImGui::GetItemRectMax();
    // Only the height follows the content. The width was fixed at the start, so wide or narrow
    // content does not change the card.
    max.x = card->min.x + card->width;
    max.y += card->pad.y;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    card->splitter.SetCurrentChannel(dl, 0);
    dl->AddRectFilled(card->min, max, fill, rounding);
    if (border_width > 0) dl->AddRect(card->min, max, border, rounding, 0, border_width);
    card->splitter.Merge(dl);
    // The group has already moved the cursor, so it goes back to the corner and one Dummy covers
    // the whole card. Layout, SameLine and the last item's rectangle then include the padding.
    ImGui::SetCursorScreenPos(card->min);
    ImGui::Dummy(ImVec2(max.x - card->min.x, max.y - card->min.y));
}

float inner_width() {
    if (open_cards().empty()) return ImGui::GetContentRegionAvail().x;
    const OpenCard& c = *open_cards().back();
    // Counts from the cursor, so it shrinks as the line fills: a card at 100, 400 wide with a
    // padding of 16, leaves 368 at the cursor position 116.
    return c.min.x + c.width - c.pad.x - ImGui::GetCursorScreenPos().x;
}

void begin_capped_scroll(const char* id, float max_height) {
    // The height comes from the previous frame, as the content is not drawn yet. Content of 150
    // under a cap of 280 gives 150, content of 500 gives 280 and a scrollbar. The first frame has
    // no value and uses 1.
    const float last = ImGui::GetStateStorage()->GetFloat(ImGui::GetID(id), 0.0f);
    const float height = last > 0 ? std::min(last, max_height) : 1.0f;
    ImGui::BeginChild(id, ImVec2(inner_width(), height), false);
}

void end_capped_scroll(const char* id) {
    // Measured inside the child, less the spacing after the last item. The value is stored after
    // EndChild because begin_capped_scroll reads it from the parent window's storage.
    const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
    ImGui::EndChild();
    ImGui::GetStateStorage()->SetFloat(ImGui::GetID(id), std::max(content, 1.0f));
}

// Draws only the rows in view and jumps over the others by their remembered height. Heights belong
// to row positions, not entries, and are renewed whenever a row is drawn. A skipped row registers
// no controls, so its buttons are not in the focus order for that frame.
void lazy_rows(size_t n, float row_gap, const std::function<void(size_t)>& draw_row) {
    ImGuiStorage* heights = ImGui::GetStateStorage();
    const float top = ImGui::GetScrollY();
    const float bottom = top + ImGui::GetWindowHeight();
    for (size_t i = 0; i < n; ++i) {
        const float y = ImGui::GetCursorPosY();
        const ImGuiID key =
            ImGui::GetID(reinterpret_cast<const void*>(static_cast<uintptr_t>(i + 1)));
        const float known = heights->GetFloat(key, 0.0f);
        // With a view from 300 to 700, a row at 200 that is 80 high ends at 280 and is skipped. A
        // row of unknown height is always drawn, so the first frame draws them all.
        if (known > 0 && (y + known < top || y > bottom)) {
            ImGui::SetCursorPosY(y + known);
            continue;
        }
        draw_row(i);
        gap(row_gap);
        // Taken after gap(), so the height includes the row gap and the item spacing, and skipping
        // moves the cursor exactly as far as drawing.
        heights->SetFloat(key, ImGui::GetCursorPosY() - y);
    }
    ImGui::Dummy(ImVec2(0, 0));  // the skipped space counts as content
}

void heading(DrawContext& ctx, std::string_view text) {
    label(ctx, text, 21, color::kBright, Face::Regular, "heading");
}

void subtitle(DrawContext& ctx, std::string_view text) {
    label(ctx, text, 13, color::kMuted, Face::Regular, "subtitle");
}

void empty_state(DrawContext& ctx, std::string_view title, std::string_view text) {
    begin_card(0, ImVec2(30, 30));
    const float width = inner_width();
    const float x = ImGui::GetCursorPosX();
    auto centred = [&](std::string_view s, float size, uint32_t c, std::string_view key) {
        ImGui::PushFont(font(size));
        const float w = ImGui::CalcTextSize(s.data(), s.data() + s.size()).x;
        ImGui::PopFont();
        // Starts from the saved x for both lines: in a width of 400 a text of 120 is shifted by
        // 140. Text wider than the card starts at the left edge.
        ImGui::SetCursorPosX(x + std::max(0.0f, (width - w) / 2));
        label(ctx, s, size, c, Face::Regular, key);
    };
    centred(title, 15, color::kEmptyTitle, "empty.title");
    centred(text, 12, color::kMuted, "empty.text");
    end_card(rgb(color::kCard), 0, 0, 10);
}

// Call it inside an open popup, because choosing closes the current one. key_enter is set only
// when no focused item took the key, so Enter on a focused button runs that button alone.
void dialog_buttons(DrawContext& ctx, const DialogChoice& confirm, const DialogChoice& cancel,
                    bool enter_confirms, uint32_t fill) {
    const auto choose = [&](const DialogChoice& c) {
        ctx.ask(c.intent);
        ImGui::CloseCurrentPopup();
    };
    if (button(ctx, confirm.key, confirm.text, true, 13, fill, fill ? color::kButtonText : 0) ||
        (enter_confirms && ctx.ui.key_enter))
        choose(confirm);
    ImGui::SameLine(0, 8);
    if (button(ctx, cancel.key, cancel.text) || ctx.ui.key_escape) choose(cancel);
}

void signature_age_line(DrawContext& ctx, std::string_view key) {
    const auto age = signature_age(
        ctx.app.databases,
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    // Without a known age there is no line at all, and the caller's layout closes up.
    if (!age) return;
    if (age->stale) {
        label(ctx, age->text + ": update them to catch recent threats", 12, color::kAmber,
              Face::Regular, key);
    } else {
        label(ctx, age->text, 12, color::kMuted, Face::Regular, key);
    }
}

// Both buttons wait for a running job to end. The prefix keeps their keys apart between views, as
// in "dashboard.retry" and "settings.retry".
void signature_recovery_buttons(DrawContext& ctx, std::string_view prefix) {
    const bool idle = !ctx.app.signature_job;
    const std::string p(prefix);
    const ImVec2 roomy(18, 10);
    if (button(ctx, p + ".retry", "Retry", idle, 13, color::kPrimary, color::kButtonText, roomy))
        ctx.ask(RetrySignatures{});
    ImGui::SameLine(0, 8);
    if (button(ctx, p + ".import", "Import from a folder\u2026", idle, 13, 0, 0, roomy))
        ctx.ask(OpenFolderChooser{ChooserPurpose::ImportSignatures, {}});
}

}  // namespace halvorne::ui
