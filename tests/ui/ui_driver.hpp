// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Drives the window's frames on a bare toolkit context (no window, no GL) and reads what was
// drawn back from the snapshot: a click is three frames (move, press, release), as a user's.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>  // ImTextCharFromUtf8

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/app_harness.hpp"
#include "support/snapshot_view.hpp"
#include "ui/frame.hpp"
#include "ui/theme.hpp"

namespace halvorne::testing {

class UiDriver {
  public:
    explicit UiDriver(AppHarness& h) : h_(h) {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1180, 760);
        io.DeltaTime = 1.0f / 60.0f;
        for (int k = 0; k < ImGuiKey_COUNT; ++k)
            io.KeyMap[k] = k;  // each key at its own index, as a window's backend maps them
        ui::load_fonts(io);
        ui::apply_theme(ImGui::GetStyle());
        frames(2);  // cards and capped areas take their height one frame late
    }
    ~UiDriver() { ImGui::DestroyContext(ctx_); }
    UiDriver(const UiDriver&) = delete;
    UiDriver& operator=(const UiDriver&) = delete;

    ui::UiState ui;
    double now = 100;  // seconds; each frame moves it on by a sixtieth

    void frame() {
        now += 1.0 / 60;
        ui::run_frame(*h_.app, ui, &snapshot_, now);
        parse();
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i)
            frame();
    }

    // Moves to the item's centre, presses and releases, then lets the result show.
    void click(const std::string& key) {
        const auto it = view_.item(key);
        ASSERT_TRUE(it) << "no item " << key << " in\n" << snapshot_.contents();
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(it->cx(), it->cy());
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.MousePos = ImVec2(-1, -1);
        frames(2);
    }

    // Turns the mouse wheel over (x, y), a frame a notch, until the text `key` is drawn (at
    // most `notches` times); whether it was.
    bool scroll_to(float x, float y, const std::string& key, int notches = 200) {
        ImGui::GetIO().MousePos = ImVec2(x, y);
        for (int i = 0; i < notches && !text(key); ++i) {
            ImGui::GetIO().MouseWheel = -5;
            frame();
        }
        return text(key).has_value();
    }

    // Presses and releases a key (with Shift held, when asked), then lets the result show.
    void press(ImGuiKey key, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyShift = shift;
        io.KeysDown[key] = true;
        frame();
        io.KeysDown[key] = false;
        io.KeyShift = false;
        frames(2);
    }

    // Focuses the item and types `text` into it.
    void type(const std::string& key, const std::string& text) {
        click(key);
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frames(2);
    }

    std::optional<Drawn> item(const std::string& key) const { return view_.item(key); }
    std::optional<Drawn> text(const std::string& key) const { return view_.text(key); }
    std::string header(const std::string& name) const { return view_.header(name); }
    std::string contents() const { return snapshot_.contents(); }

  private:
    void parse() {
        view_ = SnapshotView::parse(snapshot_.contents());
        for (const auto* drawn : {&view_.items, &view_.texts})
            for (const auto& [key, d] : *drawn)
                expect_glyphs(key, d.value);
    }

    // Every character drawn has a glyph in the fonts (none shows as the replacement box).
    static void expect_glyphs(const std::string& key, const std::string& text) {
        const ImFont* f = ImGui::GetIO().FontDefault;
        for (const char* p = text.c_str(); *p;) {
            unsigned int c = 0;
            p += ImTextCharFromUtf8(&c, p, nullptr);
            EXPECT_TRUE(c < 0x80 || f->FindGlyphNoFallback(static_cast<ImWchar>(c)))
                << "no glyph for U+" << std::hex << c << " in " << key << ": " << text;
        }
    }

    AppHarness& h_;
    ImGuiContext* ctx_ = nullptr;
    ui::Snapshot snapshot_;
    SnapshotView view_;
};

}  // namespace halvorne::testing
