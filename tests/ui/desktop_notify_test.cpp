// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Desktop notifications through a private session bus of the test's own, with the
// notification service played by the test.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/background.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "ui/desktop_notify.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends desktop notifications over D-Bus to a service this process plays itself, and then to an
// address where no bus exists. The first test depends on its order: start the daemon, wait for its
// socket, point the environment at it, claim the service name, send, then process the queued call.
// on_notify runs inside that last loop, on the same thread, and passes the strings back through
// the Received its data pointer refers to.
struct Received {
    std::string app, summary, body;
};

int on_notify(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* got = static_cast<Received*>(data);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    // Reads the first five of the eight arguments in Notify's signature; the actions, hints and
    // timeout are not looked at. The strings belong to the message, so they are copied into
    // Received.
    const int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    *got = {app, summary, body};
    // Notify's reply is the notification's id, an unsigned integer.
    return sd_bus_reply_method_return(m, "u", 1u);
}

// sd-bus refers to this table while the object is registered and does not copy it, so it has to
// outlive the connection.
const sd_bus_vtable kNotifications[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

TEST(DesktopNotification, ReachesTheSessionBussNotificationService) {
    testing::TempDir tmp;
    const fs::path socket = tmp / "bus";
    const std::string address = "unix:path=" + socket.native();
    testing::Background daemon({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                               testing::environment_with({}), tmp / "bus.log");
    // One deadline for both loops: the daemon's start and the notification's arrival share the ten
    // seconds.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    if (!fs::exists(socket)) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
    // Must be set before sd_bus_open_user and the send, which find the bus through this variable.
    const testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);

    sd_bus* service = nullptr;
    ASSERT_GE(sd_bus_open_user(&service), 0);
    Received got;
    ASSERT_GE(sd_bus_add_object_vtable(service, nullptr, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", kNotifications, &got),
              0);
    // The name has to be owned before the send, or the bus has nobody here to deliver the call to.
    ASSERT_GE(sd_bus_request_name(service, "org.freedesktop.Notifications", 0), 0);

    ASSERT_TRUE(
        ui::send_desktop_notification("Threats found", "Scan complete. 2 threat(s) found."));
    while (got.summary.empty() && std::chrono::steady_clock::now() < give_up) {
        // Zero means nothing was pending; the wait then lasts at most 100000 microseconds, a tenth
        // of a second, before the deadline is checked again.
        if (sd_bus_process(service, nullptr) == 0) sd_bus_wait(service, 100000);
    }
    sd_bus_flush_close_unref(service);
    EXPECT_EQ(got.app, "Halvorne");
    EXPECT_EQ(got.summary, "Threats found");
    EXPECT_EQ(got.body, "Scan complete. 2 threat(s) found.");
}

TEST(DesktopNotification, WithoutASessionBusItFailsAndSaysSo) {
    testing::TempDir tmp;
    // The path lies in a fresh directory where no socket was made, so connecting fails whatever
    // bus the user's session has.
    const testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS",
                                 "unix:path=" + (tmp / "nothing-here").native());
    auto sent = ui::send_desktop_notification("t", "b");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "sending a desktop notification");
}

}  // namespace
}  // namespace halvorne
