// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/unique_fd.hpp"

namespace halvorne {
namespace {

// Checks the channel that carries events between threads and the owner of a file descriptor. The
// channel tests pin down what its users build on: values come out in order, Disconnected appears
// once the senders are gone and the queue is empty, and send reports a lost receiver. The threaded
// tests repeat this under contention.
TEST(Channel, EmptyUntilSentThenDisconnectedOnceSendersAreGoneAndDrained) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Empty);
    ASSERT_TRUE(tx.send("a"));
    {
        Sender<std::string> second = tx;
        ASSERT_TRUE(second.send("b"));
    }
    { auto gone = std::move(tx); }
    // Queued values outlive their senders.
    auto r = rx.try_receive();
    ASSERT_EQ(r.status, ReceiveStatus::Value);
    EXPECT_EQ(*r.value, "a");
    EXPECT_EQ(rx.try_receive().value, "b");
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Disconnected);
    // Disconnected is lasting, so a caller may ask again after the end.
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
    // A copy made after the receiver has gone must fail as well.
    Sender<int> copy = tx;
    EXPECT_FALSE(copy.send(3));
}

TEST(ChannelThreads, ManyProducersOneConsumerLoseNothingAndKeepEachSendersOrder) {
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    constexpr int kProducers = 4, kEach = 5000;
    std::vector<std::thread> producers;
    // Each thread owns a copy of the sender. The original is dropped below, because while it lived
    // the receiving loop would not see Disconnected.
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([p, s = tx] mutable {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(s.send({p, i}));
        });
    { auto drop = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (true) {
        auto r = rx.try_receive();
        if (r.status == ReceiveStatus::Disconnected) break;
        // Empty just means nothing is there yet; the producers may still be sending.
        if (r.status == ReceiveStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        auto [p, i] = *r.value;
        // next[p] is the number expected from producer p. Order is checked within one producer, as
        // the threads interleave freely.
        EXPECT_EQ(i, next[p]++);
        ++received;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(received, kProducers * kEach);
}

TEST(ChannelThreads, ReceiverDroppedWhileProducersRun) {
    auto [tx, rx] = make_channel<int>();
    std::atomic<int> failed_sends{0};
    std::thread producer([&failed_sends, s = tx] mutable {
        for (int i = 0; i < 20000; ++i)
            if (!s.send(i)) ++failed_sends;
    });
    for (int i = 0; i < 100; ++i)
        (void)rx.try_receive();
    { auto drop = std::move(rx); }
    producer.join();
    // How many sends failed in the thread depends on timing, so the certain case is checked here,
    // with the receiver surely gone.
    EXPECT_FALSE(tx.send(0));
}

int open_dev_null() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int raw;
    {
        UniqueFd a(open_dev_null());
        ASSERT_TRUE(a);
        // The bare number is kept to ask the system about the descriptor after its owner is gone.
        raw = a.get();
        UniqueFd b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd c(open_dev_null());
    // After release() the caller has to close the descriptor, which the test does below.
    const int released = c.release();
    EXPECT_FALSE(c);
    EXPECT_TRUE(is_open(released));
    ::close(released);

    UniqueFd d(open_dev_null());
    EXPECT_EQ(d.close(), 0);
    EXPECT_FALSE(d);
    EXPECT_EQ(d.close(), 0);  // nothing held: nothing to report
    UniqueFd e;
    EXPECT_FALSE(e);
}

}  // namespace
}  // namespace halvorne
