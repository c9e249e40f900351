// The six views of the central area; each reads the state and records intents, nothing else.
#pragma once

#include "ui/widgets.hpp"

namespace halvorne::ui {

void draw_dashboard(DrawContext& ctx);
void draw_scan(DrawContext& ctx);
void draw_threats(DrawContext& ctx);
void draw_quarantine(DrawContext& ctx);
void draw_history(DrawContext& ctx);
void draw_settings(DrawContext& ctx);

}  // namespace halvorne::ui
