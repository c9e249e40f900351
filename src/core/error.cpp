// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/error.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <cstring>

namespace halvorne {

// Builds errors as a message over a flat chain of causes and turns them into text. Wrapping moves
// the old message to the front of the causes, so the root stays last however often an error is
// wrapped. The OS errors end in "(os error N)", and plain_reason later reads the number back from
// that text, so the two wordings must change together.
Error wrap(std::string context, Error inner) {
    Error out{std::move(context), {}};
    out.causes.reserve(inner.causes.size() + 1);
    out.causes.push_back(std::move(inner.message));
    for (auto& c : inner.causes)
        out.causes.push_back(std::move(c));
    return out;
}

Error os_error(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    // The text may live in buf, so it is formatted into a string before returning.
    return Error{fmt::format("{} (os error {})", text, errnum), {}};
}

Error os_error(const std::error_code& ec) {
    // Values of these two categories are errno numbers here; another category numbers its errors
    // its own way, so only its message is used.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error(ec.value());
    return Error{ec.message(), {}};
}

Error os_error(std::string context, int errnum) {
    return wrap(std::move(context), os_error(errnum));
}

namespace {

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        // On the last line nl is npos, which as a length takes the rest of the text.
        out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        out.push_back('\n');
        if (nl == std::string_view::npos) break;
        start = nl + 1;
        out.append(indent);
    }
}

}  // namespace

std::string format_report(const Error& e) {
    std::string out = "Error: ";
    append_indented(out, e.message, "");
    if (e.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (e.causes.size() == 1) {
        out += "    ";
        append_indented(out, e.causes[0], "    ");
        return out;
    }
    for (size_t i = 0; i < e.causes.size(); ++i) {
        // The index is padded to five and followed by ": ", seven characters in all, which is why
        // continuation lines are indented by seven spaces.
        out += fmt::format("{:>5}: ", i);
        append_indented(out, e.causes[i], "       ");
    }
    return out;
}

std::string one_line(const Error& e) {
    std::string out = e.message;
    for (const std::string& cause : e.causes)
        out += ": " + cause;
    return out;
}

std::string plain_reason(const Error& e) {
    // The OS error is the root cause, worded "... (os error N)".
    const std::string& root = e.causes.empty() ? e.message : e.causes.back();
    int errnum = 0;
    // The marker is ten characters long, so "Permission denied (os error 13)" yields 13: atoi
    // stops at the bracket. Without a marker errnum stays 0 and the root is returned as it is.
    if (const size_t at = root.rfind("(os error "); at != std::string::npos)
        errnum = std::atoi(root.c_str() + at + 10);
    switch (errnum) {
        case EROFS:
            return "the disk is read-only";
        case ENOSPC:
        case EDQUOT:
            return "the disk is full";
        case EACCES:
        case EPERM:
            return "permission denied";
        case ENOENT:
            return "it is no longer there";
        case EEXIST:
            return "a file of that name is already there";
        case EIO:
            return "the disk could not be read or written";
        default:
            // Other failures are worded at their root for people already.
            return errnum != 0 ? one_line(e) : root;
    }
}

}  // namespace halvorne
