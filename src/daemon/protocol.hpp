// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The scanning daemon's line protocol, as mail filters and file-sharing servers speak it to
// scanning daemons: a command prefixed "z" ends with a NUL byte and is answered with lines
// that end with one; prefixed "n" (or, as old clients send it, not prefixed) it ends with a
// newline, and so do its answers. INSTREAM is followed by chunks: a 4-byte length in network
// byte order, then that many bytes, until a zero length. Parsing only: no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorne::daemon {

// How a command ended, and so how its answers end.
enum class Framing { Nul, Newline };

struct Command {
    enum class Kind { Ping, Version, Reload, Scan, ContScan, InStream, IdSession, End, Unknown };
    Kind kind = Kind::Unknown;
    std::string argument;  // the path of SCAN and CONTSCAN, as sent
    Framing framing = Framing::Newline;
};

// What the bytes received so far hold.
struct Taken {
    enum class State { NeedMore, Command, TooLong };
    State state = State::NeedMore;
    Command command;      // with State::Command
    size_t consumed = 0;  // bytes of the buffer the command took, its terminator included
};

// The longest command accepted, its prefix and terminator excluded: a path of PATH_MAX bytes
// after "CONTSCAN ".
inline constexpr size_t kMaxCommandLength = 4096 + 16;

// Takes the first command off `buffer`. A command still without its terminator needs more
// bytes, unless it is already longer than kMaxCommandLength (TooLong: the connection cannot
// be read further). Never fails otherwise: anything it does not know is Kind::Unknown.
Taken take_command(std::string_view buffer);

// The command's name and argument: "PING", "SCAN /path", ... Unknown for anything else
// (a known name with a stray argument, an empty line, binary bytes).
Command parse_command(std::string_view text, Framing framing);

// One answer line with its terminator, after "N: " inside a session (`request` non-zero).
std::string reply_line(std::string_view text, Framing framing, uint64_t request = 0);

// The length of the INSTREAM chunk that starts `buffer`, once its 4 bytes have arrived.
std::optional<uint32_t> chunk_length(std::string_view buffer);

}  // namespace halvorne::daemon
