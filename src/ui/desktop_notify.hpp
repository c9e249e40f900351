// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Notifications through the desktop's notification service on the session bus.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace halvorne::ui {

// Asks the session bus's notification service (org.freedesktop.Notifications, Notify) to show
// `title` with `body` as "Halvorne", and returns without waiting for its answer. Fails with
// "sending a desktop notification" over the bus's words (no session bus, ...).
Status send_desktop_notification(std::string_view title, std::string_view body);

}  // namespace halvorne::ui
