// Messages being written, kept as one JSON file per draft under "drafts", and the guard over which local
// files may leave the machine as attachments.
//
// ALLOWED holds the local files that the user picked in the open-file dialog or dropped on the window, and
// the files that a draft stored on disk refers to. It is the only gate between the interface and the user's
// files: a draft that arrives from the interface can name any path, but a local file is attached (and a path
// kept in a stored draft) only while ALLOWED holds it. Paths enter it through pick() and pending() and
// nowhere else.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/error.h"
#include "records/model.h"
#include "store/files.h"

namespace drafts {

// The process-wide set of local paths that may be attached, compared by their components ("/a//b" is "/a/b",
// "/a/./b" too; ".." is kept as it is). Absent until the first path is inserted; only grows.
struct Allowed {
  std::mutex mutex;
  std::optional<std::unordered_set<std::string>> paths;
};
extern Allowed ALLOWED;

// "drafts/<safe_name(id)>.json" under the data root.
std::filesystem::path file(std::string_view id);

// Stores a copy of the draft with "updatedAt" set to now and every local attachment that ALLOWED does not
// hold removed. A failed write is logged as "[drafts] <error>" and returned (code "storage" with the system's
// text); the previous file of the draft stays as it was. When the draft is removed (remove) while the save is
// under way, the removal stands: the file is removed again once written.
error::Result<void> save(const model::Draft& draft);

// Removes the draft's file (a directory of that name with its contents). Code "storage" with the system's
// text as detail on failure, "No such file or directory (os error 2)" when there is none.
error::Result<void> remove(std::string_view id);

// Every readable draft stored in "drafts", "updatedAt" descending (equal times in directory order). Entries
// whose name ends in ".tmp" (a save cut short before its rename) are not drafts; unparsable files are
// reported as "[store] <path>: <error>" and skipped. Registers the drafts' local attachment paths in ALLOWED.
std::vector<model::Draft> pending();

// One attachment ("filename", "size", "path") for each path that is a regular file (symbolic links followed
// for the test, the path itself kept), in order; registers those paths in ALLOWED. A path that is not valid
// UTF-8 is allowed but not returned; a file name that is not valid UTF-8 gets U+FFFD. Never fails.
std::vector<model::OutgoingAttachment> pick(const std::vector<std::string>& paths);

// Removes, in place, every attachment with a "path" that ALLOWED does not hold; those from received messages
// (no "path") stay.
void restrict(std::vector<model::OutgoingAttachment>& attachments);

// Whether ALLOWED holds the path.
bool is_allowed(std::string_view path);

// The native open-file dialog (several files, no title, no filters, no starting directory, a child of the
// window "main" when it exists), shown by the shell: blocks until it closes and returns the chosen entries,
// or none when the user cancelled.
using OpenDialog = std::function<std::optional<std::vector<files::Picked>>()>;

// The body of "mail_pick_attachments": shows the dialog, turns its entries into local paths
// (files::local_paths) and passes them to pick(). Cancelling gives an empty list; never fails. The reply is
// the bare JSON array of the result (json::write).
std::vector<model::OutgoingAttachment> pick_attachments(const OpenDialog& dialog);

}  // namespace drafts
