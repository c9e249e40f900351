// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "ui/theme.hpp"

#include <array>
#include <cmath>

// Loads the embedded fonts into the toolkit's atlas, hands them out by size and face, and sets the
// toolkit's colours and spacing. load_fonts fills one shared table that font and font_height read,
// so it must run before them: until then the table holds null pointers, and font_height
// dereferences what it finds. apply_theme changes only the style it is given, and contrast_ratio
// is a pure calculation on two colours.
extern "C" const unsigned char halvorne_font_sans[], halvorne_font_sans_end[];
extern "C" const unsigned char halvorne_font_sans_bold[], halvorne_font_sans_bold_end[];
extern "C" const unsigned char halvorne_font_mono[], halvorne_font_mono_end[];

namespace halvorne::ui {

namespace {

// The design's sizes are em sizes; the toolkit's are ascent-to-descent heights, which for
// DejaVu are 1.164 times the em.
constexpr float kPixelsPerUnit = 1.1641f;
// The count must match the list: one too large would leave a trailing size of 0. load_fonts adds a
// regular and a bold font for each size, so every entry enlarges the atlas.
constexpr std::array<float, 11> kSizes = {10, 11, 12, 13, 14, 15, 16, 19, 21, 22, 26};
constexpr float kMonoSize = 11;

// regular and bold are indexed like kSizes. The fonts belong to the atlas, so these pointers are
// valid only as long as it keeps them.
struct Faces {
    std::array<ImFont*, kSizes.size()> regular{};
    std::array<ImFont*, kSizes.size()> bold{};
    ImFont* mono = nullptr;
    ImFontAtlas* atlas = nullptr;
};

Faces& faces() {
    static Faces f;
    return f;
}

// Picks the nearest listed size, so 17 gives 16 and 100 gives 26. The strict comparison keeps the
// smaller size on a tie: 17.5 is 1.5 from both 16 and 19 and gives 16.
size_t size_index(float size) {
    size_t best = 0;
    for (size_t i = 1; i < kSizes.size(); ++i)
        if (std::fabs(kSizes[i] - size) < std::fabs(kSizes[best] - size)) best = i;
    return best;
}

// Adds one font at its height in screen pixels: size 13 at scale 2 is 13 * 1.1641 * 2, about 30.3.
// The data length is the distance between the begin and end symbols.
ImFont* add(ImGuiIO& io, const unsigned char* begin, const unsigned char* end, float size,
            const ImWchar* ranges, float scale) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // static data: the atlas must not free it
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(begin),
                                          static_cast<int>(end - begin),
                                          size * kPixelsPerUnit * scale, &cfg, ranges);
}

ImVec4 vec(uint32_t hex, float alpha = 1.0f) {
    return ImGui::ColorConvertU32ToFloat4(rgb(hex, alpha));
}

}  // namespace

// The mono face exists in one size only, so the size asked for is ignored there.
ImFont* font(float size, Face face) {
    const Faces& f = faces();
    if (face == Face::Mono) return f.mono;
    const size_t i = size_index(size);
    return face == Face::Bold ? f.bold[i] : f.regular[i];
}

// The height in window units. The scale cancels out: size 13 at scale 2 is about 30.3 * 0.5 =
// 15.1, the same as at scale 1.
float font_height(float size, Face face) {
    const ImFont* f = font(size, face);
    return f->FontSize * f->Scale;
}

// scale is the number of screen pixels per window unit. It must be above zero, because the drawing
// scale is its reciprocal.
void load_fonts(ImGuiIO& io, float scale) {
    static ImVector<ImWchar> ranges;  // must outlive the atlas build
    // Built once and reused by later calls. BuildRanges appends to its output, so the list must be
    // empty when it is filled.
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder b;
        b.AddRanges(io.Fonts->GetGlyphRangesDefault());
        // These symbols lie outside the default Latin ranges; a character left out would be drawn
        // as the fallback glyph.
        for (ImWchar c : {0x2713, 0x25CF, 0x25C9, 0x2022, 0x2014, 0x2026, 0x2192, 0x25B8, 0xFFFD})
            b.AddChar(c);
        b.BuildRanges(&ranges);
    }
    Faces& f = faces();
    f = Faces{};
    f.atlas = io.Fonts;
    for (size_t i = 0; i < kSizes.size(); ++i) {
        f.regular[i] =
            add(io, halvorne_font_sans, halvorne_font_sans_end, kSizes[i], ranges.Data, scale);
        f.bold[i] = add(io, halvorne_font_sans_bold, halvorne_font_sans_bold_end, kSizes[i],
                        ranges.Data, scale);
    }
    f.mono = add(io, halvorne_font_mono, halvorne_font_mono_end, kMonoSize, ranges.Data, scale);
    // Drawn at their size in the window's units; rasterised for the screen's pixels.
    for (ImFont* each : io.Fonts->Fonts)
        each->Scale = 1.0f / scale;
    // font reads the table, so this has to follow the loop that fills it.
    io.FontDefault = font(13);
    // Rasterises everything added above, so it comes last.
    io.Fonts->Build();
}

// The WCAG contrast ratio of two 0xRRGGBB colours, in either order: 1 for equal colours, 21 for
// black and white (1.05 / 0.05).
double contrast_ratio(uint32_t a, uint32_t b) {
    auto luminance = [](uint32_t c) {
        auto channel = [](uint32_t v) {
            const double x = v / 255.0;
            // Undoes the sRGB curve: 128 becomes about 0.216, not 0.5. Channel values up to 10
            // take the linear branch.
            return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel((c >> 16) & 0xff) + 0.7152 * channel((c >> 8) & 0xff) +
               0.0722 * channel(c & 0xff);
    };
    const double la = luminance(a), lb = luminance(b);
    // The added 0.05 also keeps the divisor above zero when the darker colour is black.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void apply_theme(ImGuiStyle& style) {
    // Fills every colour slot first, so those not set below keep the toolkit's dark defaults.
    // Called later, it would overwrite the colours set here.
    ImGui::StyleColorsDark(&style);
    style.WindowBorderSize = 0;
    style.ChildBorderSize = 0;
    style.PopupBorderSize = 1;
    style.WindowPadding = ImVec2(0, 0);
    style.ItemSpacing = ImVec2(8, 6);
    style.DisabledAlpha = 1.0f;  // disabled widgets use their own colours, not a faded copy
    style.FrameRounding = 4;
    style.ScrollbarRounding = 4;
    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = vec(color::kPanel);
    // Alpha 0 lets a child region show the background of the window it sits in.
    c[ImGuiCol_ChildBg] = vec(color::kPanel, 0.0f);
    c[ImGuiCol_PopupBg] = vec(color::kWindow);
    c[ImGuiCol_FrameBg] = vec(color::kExtreme);
    c[ImGuiCol_FrameBgHovered] = vec(color::kFaint);
    c[ImGuiCol_FrameBgActive] = vec(color::kFaint);
    c[ImGuiCol_Text] = vec(color::kBright);
    c[ImGuiCol_TextDisabled] = vec(color::kMuted);
    c[ImGuiCol_Button] = vec(color::kBorder);
    c[ImGuiCol_ButtonHovered] = vec(0x364058);
    c[ImGuiCol_ButtonActive] = vec(color::kSelected);
    c[ImGuiCol_CheckMark] = vec(color::kAccent);
    // One colour for all three states, so a highlighted row does not change when hovered or
    // pressed.
    c[ImGuiCol_Header] = vec(color::kAccent, 0.4f);
    c[ImGuiCol_HeaderHovered] = vec(color::kAccent, 0.4f);
    c[ImGuiCol_HeaderActive] = vec(color::kAccent, 0.4f);
    c[ImGuiCol_TextSelectedBg] = vec(color::kAccent, 0.4f);
    c[ImGuiCol_NavHighlight] = vec(color::kAccent);
    c[ImGuiCol_PlotHistogram] = vec(color::kAccent);
    c[ImGuiCol_Border] = vec(color::kBorder);
    c[ImGuiCol_Separator] = vec(color::kBorder);
    c[ImGuiCol_ScrollbarBg] = vec(color::kPanel);
    c[ImGuiCol_ScrollbarGrab] = vec(color::kBorder);
    c[ImGuiCol_ScrollbarGrabHovered] = vec(color::kMuted);
    c[ImGuiCol_ScrollbarGrabActive] = vec(color::kMuted);
    c[ImGuiCol_TableHeaderBg] = vec(color::kFaint);
    c[ImGuiCol_TableBorderLight] = vec(color::kBorder);
    c[ImGuiCol_TableBorderStrong] = vec(color::kBorder);
    // Half-transparent black, so what lies behind a modal dialog is darkened but still visible.
    c[ImGuiCol_ModalWindowDimBg] = vec(0x000000, 0.5f);
    c[ImGuiCol_TitleBg] = vec(color::kFaint);
    c[ImGuiCol_TitleBgActive] = vec(color::kFaint);
    c[ImGuiCol_TitleBgCollapsed] = vec(color::kFaint);
}

}  // namespace halvorne::ui
