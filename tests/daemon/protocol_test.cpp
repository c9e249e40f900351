// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The daemon's protocol parsing and its permission rules, without sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon/access.hpp"
#include "daemon/protocol.hpp"
#include "daemon/server.hpp"

namespace halvorne::daemon {
namespace {

using Kind = Command::Kind;
using State = Taken::State;

// Tests the daemon's wire format and access decisions on plain values. take_command looks at the
// front of a receive buffer and reports whether a command is complete, how it was framed and how
// many bytes it used; reply_line then ends the answer in the same framing. chunk_length reads the
// length in front of streamed data. The remaining tests cover the database version text and the
// permission check on a peer and a file's status.
TEST(DaemonProtocol, TakesOneCommandAtATime) {
    // Built with a count because a NUL inside a literal would end the string when it is joined to
    // the others.
    const std::string nul(1, '\0');
    const struct {
        std::string buffer;
        State state;
        Kind kind;
        std::string argument;
        Framing framing;
        // Counts the prefix and the terminator too: "zPING" and its NUL make 1 + 4 + 1 = 6. When
        // two commands are waiting, only the first is counted, so the second stays in the buffer.
        // Unknown commands are consumed in full as well, which lets the reader move on to the
        // next.
        size_t consumed;
    } cases[] = {
        {"zPING" + nul, State::Command, Kind::Ping, "", Framing::Nul, 6},
        {"nPING\n", State::Command, Kind::Ping, "", Framing::Newline, 6},
        {"PING\n", State::Command, Kind::Ping, "", Framing::Newline, 5},
        {"nVERSION\r\n", State::Command, Kind::Version, "", Framing::Newline, 10},
        {"zPING" + nul + "zVERSION" + nul, State::Command, Kind::Ping, "", Framing::Nul, 6},
        {"zSCAN /a b\nc" + nul, State::Command, Kind::Scan, "/a b\nc", Framing::Nul, 13},
        {"nCONTSCAN /x\n", State::Command, Kind::ContScan, "/x", Framing::Newline, 13},
        {"zINSTREAM" + nul + "\x00\x00", State::Command, Kind::InStream, "", Framing::Nul, 10},
        {"zIDSESSION" + nul, State::Command, Kind::IdSession, "", Framing::Nul, 11},
        {"zEND" + nul, State::Command, Kind::End, "", Framing::Nul, 5},
        {"zRELOAD" + nul, State::Command, Kind::Reload, "", Framing::Nul, 8},
        // Unknown: stray arguments, lower case, an empty line, binary bytes, a NUL in a line.
        {"nPING now\n", State::Command, Kind::Unknown, "", Framing::Newline, 10},
        {"nping\n", State::Command, Kind::Unknown, "", Framing::Newline, 6},
        {"n\n", State::Command, Kind::Unknown, "", Framing::Newline, 2},
        {"\xff\xfe\x01\n", State::Command, Kind::Unknown, "", Framing::Newline, 4},
        {"nSCAN /a" + nul + "b\n", State::Command, Kind::Unknown, "", Framing::Newline, 11},
        {"nSCAN \n", State::Command, Kind::Unknown, "", Framing::Newline, 7},
        // Not yet whole.
        {"", State::NeedMore, Kind::Unknown, "", Framing::Newline, 0},
        {"zPING", State::NeedMore, Kind::Unknown, "", Framing::Newline, 0},
        {"zPING\n", State::NeedMore, Kind::Unknown, "", Framing::Newline, 0},
        {"n" + std::string(kMaxCommandLength, 'A'), State::NeedMore, Kind::Unknown, "",
         Framing::Newline, 0},
        // Too long, with or without its end.
        {"n" + std::string(kMaxCommandLength + 1, 'A'), State::TooLong, Kind::Unknown, "",
         Framing::Newline, 0},
        {"z" + std::string(kMaxCommandLength + 1, 'A') + nul, State::TooLong, Kind::Unknown, "",
         Framing::Newline, 0},
    };
    for (const auto& c : cases) {
        const Taken t = take_command(c.buffer);
        EXPECT_EQ(t.state, c.state) << c.buffer;
        // Without a complete command only the state is compared; the other columns in those rows
        // just fill the struct.
        if (t.state != State::Command) continue;
        EXPECT_EQ(t.command.kind, c.kind) << c.buffer;
        EXPECT_EQ(t.command.argument, c.argument) << c.buffer;
        EXPECT_EQ(t.command.framing, c.framing) << c.buffer;
        EXPECT_EQ(t.consumed, c.consumed) << c.buffer;
    }
}

TEST(DaemonProtocol, AnswersAndChunks) {
    // The explicit length 5 keeps the closing NUL in the expected string.
    EXPECT_EQ(reply_line("PONG", Framing::Nul), std::string("PONG\0", 5));
    EXPECT_EQ(reply_line("PONG", Framing::Newline), "PONG\n");
    EXPECT_EQ(reply_line("stream: OK", Framing::Newline, 12), "12: stream: OK\n");
    EXPECT_EQ(chunk_length(std::string("\x00\x00\x01", 3)), std::nullopt);
    // Four bytes, most significant first: 1 * 256 + 2 = 258. What follows them is ignored.
    EXPECT_EQ(chunk_length(std::string("\x00\x00\x01\x02rest", 8)), 258u);
    EXPECT_EQ(chunk_length(std::string("\xff\xff\xff\xff", 4)), 0xFFFFFFFFu);
    // A length of zero is a real value and must stay distinct from nullopt, which means fewer than
    // four bytes have arrived.
    EXPECT_EQ(chunk_length(std::string(4, '\0')), 0u);
}

TEST(DaemonProtocol, DatabaseVersionIsTheDailyOnesElseTheNewest) {
    EXPECT_EQ(database_version_text({}), "0/unknown");
    const std::vector<CvdInfo> both{{"main.cvd", 62, 1700000000}, {"daily.cvd", 27480, 1767520800}};
    // The time is written in UTC with the day padded to two columns, hence the double space before
    // 4.
    EXPECT_EQ(database_version_text(both), "27480/Sun Jan  4 10:00:00 2026");
    // With no daily database the highest version is taken, here 9 over 3, and a missing time reads
    // "unknown".
    const std::vector<CvdInfo> others{{"a.cvd", 3, std::nullopt}, {"b.cvd", 9, std::nullopt}};
    EXPECT_EQ(database_version_text(others), "9/unknown");
}

TEST(DaemonAccess, TheBitsThatApplyDecide) {
    struct stat st {};
    st.st_uid = 1000;
    st.st_gid = 100;
    // The member reaches the file only through group 100, since its uid differs from the owner's.
    // The last peer has the third field set, which lets it through even at mode 0000.
    const Peer owner{1000, {1000}, false}, member{1001, {1001, 100}, false},
        stranger{1002, {1002}, false}, anonymous = anonymous_peer(), same{1000, {}, true};
    // The wanted bits must all be present in the one class that applies. Mode 0750 gives the group
    // 5, enough for 5; 0740 gives it 4, which lacks the 1. An anonymous peer gets only the bits
    // for others.
    const struct {
        mode_t mode;
        const Peer& peer;
        unsigned want;
        bool allowed;
    } cases[] = {
        {0600, owner, 4, true},      {0600, member, 4, false},  {0600, stranger, 4, false},
        {0640, member, 4, true},     {0604, stranger, 4, true}, {0604, anonymous, 4, true},
        {0640, anonymous, 4, false}, {0064, owner, 4, false},  // the owner's own bits apply
        {0750, member, 5, true},     {0740, member, 5, false},  {0000, same, 5, true},
    };
    for (const auto& c : cases) {
        st.st_mode = S_IFREG | c.mode;
        EXPECT_EQ(permits(c.peer, st, c.want), c.allowed)
            << std::oct << c.mode << " uid " << c.peer.uid.value_or(0) << " want " << c.want;
    }
}

}  // namespace
}  // namespace halvorne::daemon
