// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The window's look: its colours, the style settings of the toolkit and the fonts, one face
// per text size (the toolkit draws crisp text only at the sizes it rasterised).
#pragma once

#include <imgui.h>

#include <cstdint>

namespace halvorne::ui {

// 0xRRGGBB (and an opacity) as the toolkit's packed colour.
constexpr ImU32 rgb(uint32_t hex, float alpha = 1.0f) {
    const auto a = static_cast<uint32_t>(alpha * 255.0f + 0.5f);
    return ((hex >> 16) & 0xff) | (hex & 0xff00) | ((hex & 0xff) << 16) | (a << 24);
}

namespace color {
inline constexpr uint32_t kPanel = 0x12161f;
inline constexpr uint32_t kWindow = 0x1a1f2b;
inline constexpr uint32_t kExtreme = 0x0d1017;
inline constexpr uint32_t kFaint = 0x212736;
inline constexpr uint32_t kBright = 0xe8ecf4;
inline constexpr uint32_t kMuted = 0x8b95a9;
inline constexpr uint32_t kButtonText = 0xf0f3f8;
inline constexpr uint32_t kGreen = 0x3fb97d;
inline constexpr uint32_t kRed = 0xec6262;
inline constexpr uint32_t kAmber = 0xe2a83f;
inline constexpr uint32_t kBlue = 0x629cd0;
inline constexpr uint32_t kAccent = 0x2f9e6b;
inline constexpr uint32_t kFocus = 0x7cb7ff;    // the keyboard focus ring
inline constexpr uint32_t kPrimary = 0x22744d;  // the filled background of the main action
inline constexpr uint32_t kSelected = 0x247450;
inline constexpr uint32_t kCard = 0x1a1f2b;
inline constexpr uint32_t kTile = 0x212736;
inline constexpr uint32_t kDisabledTile = 0x242935;
inline constexpr uint32_t kBorder = 0x2a3142;
inline constexpr uint32_t kEmptyTitle = 0xc7cfdc;
}  // namespace color

enum class Face { Regular, Bold, Mono };

// The face at a text size of the design (10, 11, ... 26). Sizes are design units; the one
// factor that turns them into the toolkit's pixel heights is applied here, so every view
// speaks the design's numbers. An unknown size gets the nearest loaded one.
ImFont* font(float size, Face face = Face::Regular);

// Builds every face at every size into the current context's atlas (embedded font data),
// rasterised `scale` times their size for a screen of that content scale (HiDPI) and drawn at
// their size in the window's units. Call once per context, before its first frame.
void load_fonts(ImGuiIO& io, float scale = 1.0f);

// The height of the font of `size` and `face` in the window's units.
float font_height(float size, Face face = Face::Regular);

// The theme's colours and sizes on `style`: opaque fills, no window border, exact disabled
// colours (no faded alpha).
void apply_theme(ImGuiStyle& style);

// The contrast ratio of two 0xRRGGBB colours as the web's accessibility guidelines define it
// (1 to 21; text needs at least 4.5).
double contrast_ratio(uint32_t a, uint32_t b);

}  // namespace halvorne::ui
