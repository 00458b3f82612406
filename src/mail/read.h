// Reading a message: the whole message as the server holds it, and the reader's view through the body cache.
//
//   auto detail = co_await mail::get_message(ref);                 // "mail_get": body cache, else FETCH
//   auto raw = co_await mail::fetch_raw(ref);                      // the whole message and its flags
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "records/error.h"
#include "records/model.h"

namespace mail {

// A whole message as the server holds it.
struct RawMessage {
  std::string bytes;                    // empty when the server sent no body
  std::set<std::string> flags;          // lower-cased ("\\seen")
  std::optional<std::int64_t> arrival;  // its INTERNALDATE, seconds since the Unix epoch
};

// The message's bytes, flags and arrival ("UID FETCH <uid> (UID FLAGS INTERNALDATE BODY.PEEK[])", which
// leaves \Seen alone).
// "unknown", "message not found" when the server answers without the UID; session and IMAP errors unchanged.
asio::awaitable<error::Result<RawMessage>> fetch_raw(model::MessageRef ref);

// The body of "mail_get": the cached body when there is one, else made and cached; then, once the view is
// there, the message is marked \Seen unless its cached summary is already seen. The reading holds the
// account's connection from its first command until that STORE is on the wire, so an operation made meanwhile
// comes after it; the answer is not waited for (a failure there is ignored; a read that fails or is called
// off marks nothing). "flagged" follows the
// cached summary when there is one. The view is made from the message's BODYSTRUCTURE, its parts' headers and
// only the contents it shows (text bodies, inline images, previews; of other base64 parts their first and
// last 128 bytes for the decoded size), so an attachment's bytes stay on the server; a message whose
// structure is missing, unreadable or read differently by the parser, or whose server refuses those
// commands, is fetched whole instead. fetch_raw's errors; "unknown", "message not readable" for bytes that
// do not parse.
asio::awaitable<error::Result<model::MessageDetail>> get_message(model::MessageRef ref);

}  // namespace mail
