// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// An unbounded multi-producer, single-consumer channel: senders never block, the receiver
// polls without waiting and can tell "nothing yet" from "every sender is gone".
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvorne {

namespace channel_detail {

template <class T>
struct Shared {
    std::mutex mutex;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

enum class ReceiveStatus { Value, Empty, Disconnected };

template <class T>
struct Received {
    ReceiveStatus status = ReceiveStatus::Empty;
    std::optional<T> value;  // present exactly when status is Value
};

// The sending end. Copies are further senders of the same channel.
template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        --s_->senders;
    }

    // Queues `value`; false (and the value dropped) once the receiver is gone. Never blocks
    // beyond the queue's lock.
    bool send(T value) {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return false;
        s_->queue.push_back(std::move(value));
        return true;
    }

  private:
    std::shared_ptr<channel_detail::Shared<T>> s_;
};

// The receiving end; dropping it makes every later send fail.
template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            disconnect();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { disconnect(); }

    // The oldest queued value without waiting; Empty while senders remain and nothing is
    // queued, Disconnected once the queue is drained and every sender is gone.
    Received<T> try_receive() {
        std::lock_guard lock(s_->mutex);
        if (!s_->queue.empty()) {
            Received<T> r{ReceiveStatus::Value, std::move(s_->queue.front())};
            s_->queue.pop_front();
            return r;
        }
        return {s_->senders == 0 ? ReceiveStatus::Disconnected : ReceiveStatus::Empty, {}};
    }

  private:
    void disconnect() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        s_->queue.clear();
    }
    std::shared_ptr<channel_detail::Shared<T>> s_;
};

// A new channel: one sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace halvorne
