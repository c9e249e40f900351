// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Work run on a thread of its own when asked for, the requests that come while it runs
// folded into one more run after it (what it reads may have changed since that run began):
// a resident scanner's reload of its signatures.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace halvorne {

class CoalescedTask {
  public:
    explicit CoalescedTask(std::function<void()> work) : work_(std::move(work)) {}
    CoalescedTask(const CoalescedTask&) = delete;
    CoalescedTask& operator=(const CoalescedTask&) = delete;
    ~CoalescedTask() { join(); }

    // Runs the work soon, on the task's thread; never waits for it. Fails only as
    // std::thread does (std::system_error), when no thread can be started.
    void request() {
        std::lock_guard lock(mutex_);
        pending_ = true;
        if (running_) return;
        running_ = true;
        if (thread_.joinable()) thread_.join();  // past its loop already
        thread_ = std::thread([this] {
            for (;;) {
                {
                    std::lock_guard again(mutex_);
                    if (!pending_) {
                        running_ = false;
                        return;
                    }
                    pending_ = false;
                }
                work_();
            }
        });
    }

    // Waits for the runs asked for so far to end. Call it with no more requests coming.
    void join() {
        std::thread running;
        {
            std::lock_guard lock(mutex_);
            running = std::move(thread_);
        }
        if (running.joinable()) running.join();
    }

  private:
    std::function<void()> work_;
    std::mutex mutex_;
    bool pending_ = false, running_ = false;
    std::thread thread_;
};

}  // namespace halvorne
