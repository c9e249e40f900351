// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "ui/desktop_notify.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <string>

namespace halvorne::ui {

namespace {

// Sends one Notify call over a session bus connection opened for that call and closed on return.
// The message is built step by step under a shared result code, so the first failure skips the
// later steps and becomes the returned error. Two deleters own the bus and the message, so early
// returns release them too.
struct BusUnref {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// sd-bus reports a failure as a negative errno, so the sign is turned before strerror: -2 is
// looked up as 2.
Error bus_error(int r) {
    return Error{"sending a desktop notification", {std::strerror(-r)}};
}

}  // namespace

Status send_desktop_notification(std::string_view title, std::string_view body) {
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_user(&raw); r < 0) return unexpected(bus_error(r));
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &m, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify");
    if (r < 0) return unexpected(bus_error(r));
    std::unique_ptr<sd_bus_message, MessageUnref> message(m);
    // sd-bus reads zero-terminated strings, which a string_view need not be.
    const std::string t(title), b(body);
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // service's default).
    r = sd_bus_message_append(m, "susss", "Halvorne", 0u, "halvorne", t.c_str(), b.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "as", 0);
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
    if (r >= 0) r = sd_bus_message_append(m, "i", -1);
    // The answer (the notification's id) is of no use here: nothing waits for it.
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_send(bus.get(), m, nullptr);
    // Sending may just queue the message, so it is flushed before the result counts as success.
    if (r >= 0) r = sd_bus_flush(bus.get());
    if (r < 0) return unexpected(bus_error(r));
    return {};
}

}  // namespace halvorne::ui
