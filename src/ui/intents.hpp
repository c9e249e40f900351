// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// What the views ask for while they draw, carried out by the frame after every panel is drawn,
// in the order asked. Each names what it acts on by a stable key (a result's key, an entry's
// id), never by a position in a list that an earlier action may have replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/scan_types.hpp"

namespace halvorne::ui {

enum class View : uint8_t { Dashboard, Scan, Threats, Quarantine, History, Settings };

// "Dashboard", "Scan", ... "Settings".
std::string_view view_name(View v);

struct StartQuickScan {};
struct ShowView {
    View view;
};
struct CancelScan {};
struct UpdateSignatures {};
struct QuarantineResult {
    std::string key;
};
struct QuarantineAll {};
struct UndoQuarantine {};
struct ScanDropped {
    std::vector<std::string> paths;  // files and folders dropped onto the window
};
struct DismissUndo {};
struct StartCustomScan {
    std::string path;  // the field's text, still untrimmed
};
struct SetOptions {
    ScanOptions options;
};
struct SetCustomPath {
    std::string text;
};
struct RestoreEntry {
    int64_t id;
};
struct DeleteEntry {
    int64_t id;
};
struct AskToEmptyQuarantine {};
struct EmptyQuarantine {};
struct DismissEmptyQuarantine {};
struct AskToIgnore {
    std::string key;  // the result's
};
struct IgnoreResult {
    std::string key;
};
struct DismissIgnore {};
struct RemoveAllowEntry {
    int64_t id;
};
struct EditExclusions {
    std::string files;    // the field's text: one pattern per line
    std::string folders;  // the same
};
struct SaveExclusions {};
// What a folder chosen in the window's folder chooser is for.
enum class ChooserPurpose : uint8_t { ScanFolder, ImportSignatures };
struct OpenFolderChooser {
    ChooserPurpose purpose;
    std::string start;  // the folder shown first; empty or unreadable: the home folder
};
struct ChooserGo {
    std::string dir;  // the folder to show next
};
struct ChooseFolder {};  // the folder shown is the one
struct CancelChooser {};
struct RetrySignatures {};

using Intent =
    std::variant<StartQuickScan, ShowView, CancelScan, UpdateSignatures, QuarantineResult,
                 QuarantineAll, StartCustomScan, SetOptions, SetCustomPath, RestoreEntry,
                 DeleteEntry, AskToEmptyQuarantine, EmptyQuarantine, DismissEmptyQuarantine,
                 AskToIgnore, IgnoreResult, DismissIgnore, RemoveAllowEntry, EditExclusions,
                 SaveExclusions, UndoQuarantine, DismissUndo, ScanDropped, OpenFolderChooser,
                 ChooserGo, ChooseFolder, CancelChooser, RetrySignatures>;

// The folder chooser while it is open: the folder shown and its subfolders.
struct FolderChooser {
    ChooserPurpose purpose = ChooserPurpose::ScanFolder;
    std::string dir;
    std::vector<std::string> folders;  // sorted; names only
    std::string error;                 // why they could not be listed, in plain words
};

// The window's own presentation state: nothing here is a fact about scans or files.
struct UiState {
    View view = View::Dashboard;
    bool confirm_empty = false;  // the "Empty quarantine" question is open
    std::string confirm_ignore;  // the result whose "Ignore" question is open; empty: none
    // The exclusion fields' text while edited (one pattern per line); in step with the saved
    // configuration until the user types.
    std::string exclude_files_text;
    std::string exclude_folders_text;
    bool exclusions_edited = false;
    std::string path_field;  // the path field's text while it is edited
    bool path_field_synced = false;
    std::vector<std::string> dropped;  // paths dropped onto the window, not yet acted on
    uint64_t undo_serial = 0;          // the undo offer on show
    double undo_since = -1e9;          // when it appeared (seconds)
    std::string action_label;          // the top bar's right button, as last drawn
    double action_label_since = -1e9;  // when that label appeared (seconds)
    double action_taken_at = -1e9;     // when it was last acted on (seconds)
    std::optional<FolderChooser> chooser;

    // Keyboard focus: the item that has it, by key; whether it is drawn (after the keyboard
    // moved it, until the mouse is used); the keys that can take it, in the order last drawn.
    std::string focused;
    bool focus_visible = false;
    std::vector<std::string> focus_order;
    // This frame's keys, read before the views draw.
    bool focus_moved = false;     // Tab, Shift+Tab or an arrow moved the focus
    bool focus_activate = false;  // Enter or Space on the focused item
    bool key_escape = false;      // Escape: a dialog is cancelled
    bool key_enter = false;       // Enter with no item of the dialog focused: it is confirmed
    // The keys that take focus, as this frame draws them (those of an open dialog apart).
    std::vector<std::string> focus_next, modal_focus_next;
    bool dialog_open = false;         // the order is a dialog's
    std::string focus_before_dialog;  // where the focus goes back when it closes
};

}  // namespace halvorne::ui
