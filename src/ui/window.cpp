// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "ui/window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/controller.hpp"
#include "core/data_dir.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "engine/scan_service.hpp"
#include "ui/desktop_notify.hpp"
#include "ui/frame.hpp"
#include "ui/theme.hpp"

namespace halvorne::ui {

namespace fs = std::filesystem;

namespace {

constexpr double kScanRedraw = 0.050;  // seconds between frames while scanning

// The window system's last complaint, for the error a failed start reports.
std::mutex& glfw_mutex() {
    static std::mutex m;
    return m;
}
std::string& glfw_error() {
    static std::string text;
    return text;
}
// Whether the window system is up: job threads may wake the loop only then.
bool& glfw_alive() {
    static bool alive = false;
    return alive;
}

Error ui_error() {
    std::lock_guard lock(glfw_mutex());
    const std::string& why = glfw_error();
    return Error{fmt::format("could not start the user interface: {}",
                             why.empty() ? "the window system is not available" : why),
                 {}};
}

// Paths dropped onto the window since the last frame (the toolkit calls back on the window's
// thread, while it waits for events).
std::vector<std::string>& dropped_paths() {
    static std::vector<std::string> paths;
    return paths;
}

// Writes the window's geometry to `file` through a private name renamed over it.
Status keep_geometry(const fs::path& file, const WindowGeometry& g) {
    const fs::path partial = file.native() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << geometry_text(g);
        out.close();
        if (!out) return unexpected(Error{"writing " + display_path(partial), {}});
    }
    std::error_code ec;
    fs::rename(partial, file, ec);
    if (ec) return unexpected(wrap("writing " + display_path(file), os_error(ec)));
    return {};
}

}  // namespace

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Whether the window's top-left corner lies in the work area of some monitor: a window is not
// put back where no screen shows it any more.
bool on_some_screen(int x, int y) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0, mw = 0, mh = 0;
        glfwGetMonitorWorkarea(monitors[i], &mx, &my, &mw, &mh);
        if (x >= mx && y >= my && x < mx + mw - 50 && y < my + mh - 50) return true;
    }
    return false;
}

}  // namespace

Result<std::unique_ptr<NativeWindow>> NativeWindow::open(std::optional<WindowGeometry> place) {
    glfwSetErrorCallback([](int, const char* description) {
        std::lock_guard lock(glfw_mutex());
        glfw_error() = description ? description : "";
    });
    if (!glfwInit()) return unexpected(ui_error());
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Halvorne");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "halvorne");
    // Sized for the display's content scale, where the window system tells one (HiDPI).
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    if (place) glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once in place
    GLFWwindow* window = glfwCreateWindow(1180, 760, "Halvorne - Antivirus", nullptr, nullptr);
    if (!window) {
        const Error e = ui_error();
        glfwTerminate();
        return unexpected(e);
    }
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(window, &sx, &sy);
    const float scale = std::clamp(std::max(sx, sy), 1.0f, 4.0f);
    glfwSetWindowSizeLimits(window, static_cast<int>(900 * scale), static_cast<int>(600 * scale),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (place) {
        glfwSetWindowSize(window, place->width, place->height);
        if (on_some_screen(place->x, place->y)) glfwSetWindowPos(window, place->x, place->y);
        glfwShowWindow(window);
    }
    glfwSetDropCallback(window, [](GLFWwindow*, int count, const char** paths) {
        for (int i = 0; i < count; ++i)
            dropped_paths().emplace_back(paths[i]);
    });
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);  // frames are drawn on demand; nothing to pace

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the window keeps no settings
    load_fonts(io, scale);
    apply_theme(ImGui::GetStyle());
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // A window that opens under the pointer gets no enter event; without one (and without
    // focus, as on a display with no window manager) the toolkit would not see the pointer.
    if (glfwGetWindowAttrib(window, GLFW_HOVERED)) ImGui_ImplGlfw_CursorEnterCallback(window, 1);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    {
        std::lock_guard lock(glfw_mutex());
        glfw_alive() = true;
    }
    return std::unique_ptr<NativeWindow>(new NativeWindow(window, scale));
}

WindowGeometry NativeWindow::geometry() const {
    WindowGeometry g;
    glfwGetWindowPos(window_, &g.x, &g.y);
    glfwGetWindowSize(window_, &g.width, &g.height);
    return g;
}

NativeWindow::~NativeWindow() {
    {
        std::lock_guard lock(glfw_mutex());
        glfw_alive() = false;
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window_);
    glfwTerminate();
}

bool NativeWindow::close_requested() const {
    return glfwWindowShouldClose(window_);
}

void NativeWindow::wake() {
    std::lock_guard lock(glfw_mutex());
    if (glfw_alive()) glfwPostEmptyEvent();
}

bool NativeWindow::wait(double deadline) {
    if (settle_ > 0) {
        glfwPollEvents();
        return true;
    }
    if (deadline > 0) {
        glfwWaitEventsTimeout(std::max(0.0, deadline - seconds_now()));
        if (seconds_now() >= deadline - 0.001) return false;
        settle_ = 2;  // woken by a real event
        return true;
    }
    glfwWaitEvents();
    settle_ = 2;
    return true;
}

bool NativeWindow::frame(AppState& app, UiState& ui, Snapshot* snapshot, double now) {
    for (std::string& p : std::exchange(dropped_paths(), {}))
        ui.dropped.push_back(std::move(p));
    app.window_focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    if (scale_ != 1.0f) {
        // The layout is in the window's units; the renderer scales them to the screen's pixels.
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(io.DisplaySize.x / scale_, io.DisplaySize.y / scale_);
        io.DisplayFramebufferScale = ImVec2(scale_, scale_);
        if (io.MousePos.x > -FLT_MAX / 2)
            io.MousePos = ImVec2(io.MousePos.x / scale_, io.MousePos.y / scale_);
    }
    const bool asked = run_frame(app, ui, snapshot, now);
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0x12 / 255.0f, 0x16 / 255.0f, 0x1f / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
    if (settle_ > 0) --settle_;
    if (asked) settle_ = std::max(settle_, 3);
    return asked;
}

void NativeWindow::hide() {
    glfwHideWindow(window_);
    glfwPollEvents();
}

void NativeWindow::finish() {
    glFinish();
}

Status run_window() {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    auto app_store = open_store(*dir);
    if (!app_store) return unexpected(app_store.error());
    auto job_store = open_store(*dir);
    if (!job_store) return unexpected(job_store.error());
    auto slot = std::make_shared<StoreSlot>();
    {
        std::lock_guard lock(slot->mutex);
        slot->store.emplace(std::move(*job_store));
    }

    // Where the user left it last time.
    const fs::path geometry_file = dir->root / "window-geometry";
    std::optional<WindowGeometry> place;
    if (std::ifstream in(geometry_file); in) {
        std::stringstream text;
        text << in.rdbuf();
        place = parse_geometry(text.str());
    }
    auto window = NativeWindow::open(place);
    if (!window) return unexpected(window.error());
    // Scans and signature jobs give way to the window: it keeps drawing while they use every
    // processor.
    AppServices services = default_services(ThreadPriority::Background);
    run_pool_workers_in_background();
    services.wake = [] { NativeWindow::wake(); };
    services.notify = [](const std::string& title, const std::string& body) {
        if (auto sent = send_desktop_notification(title, body); !sent)
            log::debug("halvorne", "{}", one_line(sent.error()));
    };
    // The window is up before the signatures: they load (and on a first start are imported,
    // downloaded and compiled) in the background while it shows how far that got.
    std::unique_ptr<AppState> app = create_app(std::move(*app_store), nullptr, slot, services);
    load_user_config(*app, config_path(process_environment()));
    prepare_signatures(*app);
    UiState ui;
    Snapshot snapshot;
    std::optional<fs::path> snapshot_path;
    if (const char* p = std::getenv(kSnapshotVariable); p && *p) snapshot_path = p;
    bool snapshot_warned = false;

    double deadline = 0;  // 0: no redraw asked for; else when the next frame is due
    // Real-time protection's status is looked at every two seconds; a frame is drawn only when
    // it changed what the window shows.
    double guard_due = 0;
    while (!(*window)->close_requested()) {
        const bool woken =
            (*window)->wait(deadline > 0 ? std::min(deadline, guard_due) : guard_due);
        if ((*window)->close_requested()) break;
        bool guard_changed = false;
        if (seconds_now() >= guard_due) {
            guard_changed = poll_guard(*app, epoch_seconds(std::chrono::system_clock::now()));
            guard_due = seconds_now() + 2;
        }
        if (!woken && !guard_changed && (deadline == 0 || seconds_now() < deadline)) continue;
        const double frame_start = seconds_now();
        (*window)->frame(*app, ui, snapshot_path ? &snapshot : nullptr, frame_start);
        if (snapshot_path) {
            if (auto w = snapshot.write(*snapshot_path); !w && !snapshot_warned) {
                log::warn("halvorne", "could not write the UI snapshot: {}", w.error().message);
                snapshot_warned = true;
            }
        }
        // While a scan runs, and while the offer to undo a quarantine lasts (it ends by itself).
        deadline = app->scanning ? frame_start + kScanRedraw : app->undo ? frame_start + 1 : 0;
    }

    // A running scan stops after the files being read and records what it reached, and a
    // running signature job is asked to stop; the window goes at once. Both get 2 s to end;
    // what still runs then (a first compile cannot stop half-way) is cut off with the process:
    // every file they write is put in place whole or not at all.
    if (auto kept = keep_geometry(geometry_file, (*window)->geometry()); !kept)
        log::warn("halvorne", "could not keep the window's size and place: {}",
                  one_line(kept.error()));
    (*window)->hide();
    if (app->scanning) cancel_scan(*app);
    app->job_thread.request_stop();
    const double give_up = seconds_now() + 2;
    while ((app->scanning || app->signature_job) && seconds_now() < give_up) {
        drain_scan_events(*app);
        drain_signature_events(*app);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (app->scanning || app->signature_job) {
        log::info("halvorne", "background work still running at exit; ending the process");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    app.reset();
    window->reset();
    return {};
}

}  // namespace halvorne::ui
