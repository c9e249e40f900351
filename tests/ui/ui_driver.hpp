// Drives the window's frames on a bare toolkit context (no window, no GL) and reads what was
// drawn back from the snapshot: a click is three frames (move, press, release), as a user's.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/app_harness.hpp"
#include "ui/frame.hpp"
#include "ui/theme.hpp"

namespace halvorne::testing {

struct Drawn {
    bool enabled = true;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::string value;  // an item's label or a text
};

class UiDriver {
  public:
    explicit UiDriver(AppHarness& h) : h_(h) {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1180, 760);
        io.DeltaTime = 1.0f / 60.0f;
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
        const auto it = items_.find(key);
        ASSERT_NE(it, items_.end()) << "no item " << key << " in\n" << snapshot_.contents();
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos =
            ImVec2((it->second.x0 + it->second.x1) / 2, (it->second.y0 + it->second.y1) / 2);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.MousePos = ImVec2(-1, -1);
        frames(2);
    }

    // Focuses the item and types `text` into it.
    void type(const std::string& key, const std::string& text) {
        click(key);
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frames(2);
    }

    std::optional<Drawn> item(const std::string& key) const { return find(items_, key); }
    std::optional<Drawn> text(const std::string& key) const { return find(texts_, key); }
    std::string header(const std::string& name) const {
        const auto it = headers_.find(name);
        return it == headers_.end() ? "" : it->second;
    }
    std::string contents() const { return snapshot_.contents(); }

  private:
    static std::optional<Drawn> find(const std::map<std::string, Drawn>& m, const std::string& k) {
        const auto it = m.find(k);
        if (it == m.end()) return std::nullopt;
        return it->second;
    }

    void parse() {
        items_.clear();
        texts_.clear();
        headers_.clear();
        std::istringstream in(snapshot_.contents());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, key;
            words >> kind;
            if (kind == "item" || kind == "text") {
                Drawn d;
                words >> key;
                if (kind == "item") {
                    int e;
                    words >> e;
                    d.enabled = e != 0;
                }
                words >> d.x0 >> d.y0 >> d.x1 >> d.y1;
                std::getline(words, d.value);
                if (!d.value.empty()) d.value.erase(0, 1);
                (kind == "item" ? items_ : texts_)[key] = d;
            } else {
                const size_t space = line.find(' ');
                headers_[line.substr(0, space)] =
                    space == std::string::npos ? "" : line.substr(space + 1);
            }
        }
    }

    AppHarness& h_;
    ImGuiContext* ctx_ = nullptr;
    ui::Snapshot snapshot_;
    std::map<std::string, Drawn> items_, texts_;
    std::map<std::string, std::string> headers_;
};

}  // namespace halvorne::testing
