// Attachments of received messages: taken again by number, opened or saved through the desktop, and a
// received message opened as a new draft.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mime/mime.h"
#include "records/error.h"
#include "records/model.h"

namespace mail {

// Attachment number n of a message, fetched again: fetch_raw's errors, "unknown", "message not readable",
// or "unknown", "attachment not found".
asio::awaitable<error::Result<mime::Attachment>> get_attachment(model::MessageRef ref, std::uint64_t n);

// The desktop's opener: opens a local file with the user's default application. Returns the failure's
// message, nothing on success. It is handed a path, never a command line.
using Opener = std::function<asio::awaitable<std::optional<std::string>>(std::filesystem::path file)>;
// The save dialog: true when the attachment was written to the chosen file, false when the user cancelled or
// chose a place that is not a local file, "storage" with the write error's text when writing failed.
using SaveDialog = std::function<asio::awaitable<error::Result<bool>>(mime::Attachment attachment)>;

// Whether a file name's last extension (of its safe form, lower-cased) is one the desktop must never open.
bool risky(std::string_view filename);
// The content type the desktop chooses an application by for a file of this name and content: GIO's guess
// from the name and the first bytes together, as for a local file it opens.
std::string desktop_content_type(std::string_view filename, std::string_view data);
// Whether a content type is one the desktop must never open from mail: a page a browser renders (HTML,
// XHTML, SVG, web archives), a script or program, an installer, package or disk image, a shortcut or desktop
// entry; subtypes of these included (a C shell script is a shell script).
bool risky_content_type(std::string_view content_type);
// The rule for opening: a risky extension, or a risky type as the desktop would guess it for the file
// written under this name with this content (a file without a name or extension is judged by its bytes).
bool risky(std::string_view filename, std::string_view data);

// The body of "mail_open_attachment": a risky attachment (by name or by content) goes to the save dialog (its
// result is the reply);
// any other is written to a fresh private temporary directory and opened there ("storage" when writing
// fails, "unknown" with the opener's message when opening fails).
asio::awaitable<error::Result<bool>> open_attachment(model::MessageRef ref, std::uint64_t n, Opener opener,
                                                     SaveDialog save_dialog);
// The body of "mail_save_attachment": the attachment through the save dialog.
asio::awaitable<error::Result<bool>> save_attachment(model::MessageRef ref, std::uint64_t n,
                                                     SaveDialog save_dialog);

// A received message's attachments as a draft's: each points at its attachment number in that message.
std::vector<model::OutgoingAttachment> draft_attachments(const model::MessageRef& ref,
                                                         const std::vector<mime::AttachmentEntry>& entries);
// The body of "drafts_open": the message as a new editable draft (new id, "serverRef" the message). Nothing
// is stored and no flag changes. fetch_raw's errors, or "unknown", "message not readable".
asio::awaitable<error::Result<model::Draft>> open_draft(model::MessageRef ref);

}  // namespace mail
