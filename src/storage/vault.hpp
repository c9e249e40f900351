// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The quarantine vault: detected files moved into XOR-transformed blobs in the vault
// directory, described by rows of the record store, restorable to their place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/detection.hpp"
#include "storage/store.hpp"

namespace halvorne {

// Moves the detected file into the vault: blob (created exclusively, mode 0600), row, then
// the original is removed; a failure at any step leaves the original in place (or the row and
// blob that recover it). Fails with "file no longer exists: {}", an OS error, "writing
// quarantine blob {}", "removing original file failed: {}" or a database error.
Result<QuarantineEntry> quarantine_file(Store& store, const Detection& detection);

// The vault key: the key file's bytes when it holds 32 or more, else a new 32-byte key written
// to it (mode 0600). Fails with the OS error.
Result<std::vector<uint8_t>> load_or_create_vault_key(Store& store);

// Byte i of `data` XOR byte (i mod key length) of `key`; a copy of `data` for an empty key.
std::vector<uint8_t> vault_transform(std::span<const uint8_t> data, std::span<const uint8_t> key);

// The blob name "{first 16 digits of sha256}_{name with space / : \ as _}_{pid}".
std::string vault_name_for(std::string_view sha256, std::string_view virus_name, long pid);

// Writes the entry's file back to its original path and forgets the entry: only bytes whose
// length and SHA-256 are the row's (never what another key or a damaged blob gives), never
// over an existing file or link, never through a folder on the path that is a link (folders
// are opened one at a time without following links, missing ones created), written whole
// under no name and only then linked in place, with the stored mode. Returns the original
// path. Fails with "no quarantine entry with id {}", "reading quarantine blob {}", "no usable
// vault key at {}", "restoring {}: the quarantined data does not match its record (wrong
// vault.key or damaged blob)", "restoring to {}" (caused by "a folder on the path is a
// symbolic link", "a file already exists at that path" or the OS error), "setting
// permissions on {}" or a database error; the entry and blob are kept on every failure before
// the row is deleted.
Result<std::filesystem::path> restore_entry(Store& store, int64_t id);

// Destroys the entry's blob and then forgets it. Fails with "no quarantine entry with id {}",
// "removing quarantine blob {}" over the OS error (the entry stays) or a database error.
Status delete_entry(Store& store, int64_t id);

// Destroys every blob the store names and forgets each entry whose blob is gone; the number of
// entries. Fails with "emptied {} of {} quarantine entries; these could not be removed" with
// one cause per entry kept (its blob could not be removed), or a database error.
Result<size_t> empty_quarantine(Store& store);

}  // namespace halvorne
