// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The scan report as JSON Lines, for scripts: one object per line, each with a "type".
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engine/detection.hpp"
#include "engine/scan_types.hpp"
#include "storage/store.hpp"

namespace halvorne {

// A path or name as JSON text can carry it: UTF-8 as it is, each byte that is not part of
// valid UTF-8 as "\xNN" (two hex digits) and a backslash as "\\", so that the raw bytes can
// be recovered exactly.
std::string escaped_bytes(std::string_view raw);

// {"type":"detection","path":...,"member":[...],"name":...,"kind":...,"severity":...,
//  "sha256":...,"size":N}; "member" only inside an archive, "sha256" only when known.
std::string json_detection(const Detection& d);

// {"type":"skipped","path":...,"reason":...,"detail":...,"message":...}: the reason as a word
// (cannot-list, cannot-read, too-large, vanished, changed, not-regular, archive-incomplete)
// and the warning the text report gives.
std::string json_skipped(const SkippedItem& item);

// {"type":"summary","files_scanned":N,"bytes_scanned":N,"threats_found":N,"allowed":N,
//  "errors":N,"elapsed_secs":F}.
std::string json_summary(const ScanStats& stats);

// {"type":"quarantine","path":...,"name":...,"ok":true,"id":N} or with "ok":false and "error".
std::string json_quarantine(const Detection& d, const Result<QuarantineEntry>& result);

}  // namespace halvorne
