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

// Writes the attachment's bytes to the local file at the path as they come from the server, replacing an
// existing file only once the new one is whole (files::Replacement): "storage" with the system's text when
// the file cannot be written, the fetch's errors otherwise. On any failure the path holds what it held.
using FillFile = std::function<asio::awaitable<error::Result<void>>(std::string path)>;
// The save dialog of a file written by `fill`: offered the attachment's file name; true when the chosen file
// was filled, false when the user cancelled or chose a place that is not a local file, or fill's error.
using SaveAs = std::function<asio::awaitable<error::Result<bool>>(std::string filename, FillFile fill)>;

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
// The body of "mail_save_attachment": the attachment through the save dialog. Only the part itself is
// fetched, after the user chose the file, and written decoded as it arrives ("UID FETCH <uid> (UID
// BODY.PEEK[<section>])", the section found through the message's BODYSTRUCTURE and its parts' headers, so
// that the numbering is the parser's own). A message whose structure does not allow that (an attached
// message, uuencoded contents, a structure the parser reads differently) is fetched whole, as before. Base64
// contents holding characters that are not base64 fail the save ("unknown", "the attachment's base64 is
// damaged: ..."), and no file is written.
asio::awaitable<error::Result<bool>> save_attachment(model::MessageRef ref, std::uint64_t n, SaveAs save_as);

// Where attachment number n lies in the message on the server, learned from its BODYSTRUCTURE and its parts'
// headers without any contents: its file name, type and parameters (no data), its section ("2", "1.3") and
// the decoder of its transfer encoding. None when the part cannot be fetched on its own (see
// save_attachment); "unknown", "attachment not found" past the last attachment; session and IMAP errors.
struct AttachmentPlace {
  mime::Attachment head;
  std::string section;
  mime::Decoder decoder;
  std::optional<std::uint64_t> octets;  // the size of its encoded contents, when the structure gave it
  bool base64 = false;
};
asio::awaitable<error::Result<std::optional<AttachmentPlace>>> locate_attachment(model::MessageRef ref,
                                                                                 std::uint64_t n);
// Fetches the located part and writes it decoded to the file at `path` as it arrives (see FillFile). Only the
// contents of that UID and section are taken, whether the server sends them as a literal or a quoted string;
// they must have the size the structure gave and, in base64, decode to the size their lines promise.
// Otherwise, and for NIL, "unknown" with what came, and the file is left as it was.
asio::awaitable<error::Result<void>> write_attachment(model::MessageRef ref, AttachmentPlace& place,
                                                      std::string path);

// A received message's attachments as a draft's: each points at its attachment number in that message.
std::vector<model::OutgoingAttachment> draft_attachments(const model::MessageRef& ref,
                                                         const std::vector<mime::AttachmentEntry>& entries);
// The body of "drafts_open": the message as a new editable draft (new id, "serverRef" the message). Nothing
// is stored and no flag changes. fetch_raw's errors, or "unknown", "message not readable".
asio::awaitable<error::Result<model::Draft>> open_draft(model::MessageRef ref);

}  // namespace mail
