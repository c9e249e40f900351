// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "daemon/protocol.hpp"

#include <array>
#include <utility>

namespace halvorne::daemon {

// Cuts client commands out of a receive buffer and frames the answers, keeping no state between
// calls. take_command reads the prefix to learn the terminator, finds it and hands the text in
// between to parse_command; the caller then drops `consumed` bytes and may call again. For "zPING"
// and a NUL, start is 1 and end is 5, so the text is PING and consumed is 6. The framing travels
// inside the Command, so that reply_line can end the answer as the command ended.
Taken take_command(std::string_view buffer) {
    Taken out;
    if (buffer.empty()) return out;
    Framing framing = Framing::Newline;
    size_t start = 0;
    if (buffer.front() == 'z') {
        framing = Framing::Nul;
        start = 1;
    } else if (buffer.front() == 'n') {
        start = 1;
    }
    const char terminator = framing == Framing::Nul ? '\0' : '\n';
    const size_t end = buffer.find(terminator, start);
    if (end == std::string_view::npos) {
        // Strictly greater: a command of exactly kMaxCommandLength bytes may still be waiting for
        // its terminator.
        if (buffer.size() - start > kMaxCommandLength) out.state = Taken::State::TooLong;
        return out;
    }
    if (end - start > kMaxCommandLength) {
        out.state = Taken::State::TooLong;
        return out;
    }
    std::string_view text = buffer.substr(start, end - start);
    // A newline-ended command from a client that ends lines with CR LF.
    if (framing == Framing::Newline && text.ends_with('\r')) text.remove_suffix(1);
    out.state = Taken::State::Command;
    out.command = parse_command(text, framing);
    out.consumed = end + 1;
    return out;
}

Command parse_command(std::string_view text, Framing framing) {
    Command c;
    c.framing = framing;
    static constexpr std::array<std::pair<std::string_view, Command::Kind>, 6> kBare = {{
        {"PING", Command::Kind::Ping},
        {"VERSION", Command::Kind::Version},
        {"RELOAD", Command::Kind::Reload},
        {"INSTREAM", Command::Kind::InStream},
        {"IDSESSION", Command::Kind::IdSession},
        {"END", Command::Kind::End},
    }};
    for (const auto& [name, kind] : kBare) {
        if (text == name) {
            c.kind = kind;
            return c;
        }
    }
    static constexpr std::array<std::pair<std::string_view, Command::Kind>, 2> kWithPath = {{
        {"SCAN ", Command::Kind::Scan},
        {"CONTSCAN ", Command::Kind::ContScan},
    }};
    for (const auto& [name, kind] : kWithPath) {
        // The names include their space, so "SCAN" alone or "SCAN " with nothing after it stays
        // Unknown.
        if (text.starts_with(name) && text.size() > name.size() &&
            text.find('\0') == std::string_view::npos) {
            c.kind = kind;
            c.argument = std::string(text.substr(name.size()));
            return c;
        }
    }
    return c;
}

std::string reply_line(std::string_view text, Framing framing, uint64_t request) {
    std::string out;
    if (request != 0) out = std::to_string(request) + ": ";
    out += text;
    out += framing == Framing::Nul ? '\0' : '\n';
    return out;
}

std::optional<uint32_t> chunk_length(std::string_view buffer) {
    if (buffer.size() < 4) return std::nullopt;
    // The inner cast keeps bytes from 0x80 up from being sign-extended; the bytes 00 00 01 02 give
    // 258.
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buffer[i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace halvorne::daemon
