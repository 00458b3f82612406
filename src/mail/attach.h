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

// The body of "mail_open_attachment": a risky attachment goes to the save dialog (its result is the reply);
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
