// A message as its server describes it without its contents: the parts of its BODYSTRUCTURE in the parser's
// order, the "BODY[...]" items of a FETCH, and the message rebuilt from its parts'
// headers with the contents of only some parts. Reading and saving use it to fetch no more than they need.
//
//   std::vector<structure::Node> nodes;
//   if (!structure::walk(*item.bodystructure, nodes)) ...;      // fetch the whole message instead
//   // fetch BODY.PEEK[<node.header>] of every node, BODY.PEEK[<node.section>] of the parts wanted
//   std::string bytes;
//   structure::rebuild(nodes, headers, contents, bytes);
//   auto parsed = mime::parse(std::move(bytes));
//   if (!parsed || !structure::matches(*parsed, nodes)) ...;   // the parser reads it differently
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/parse.h"
#include "mime/mime.h"

namespace mail::structure {

// One part of a message as its BODYSTRUCTURE shows it, in depth-first order (the message's body first), as
// the parser lists the parts. An attached message is one part: its inside is not walked.
struct Node {
  bool multipart = false;
  std::string header;    // the section of its header: "HEADER" for the message's, else "2.MIME"
  std::string section;   // the section of its contents: "1" for a message that is one part, else "2", "1.3"
  std::string boundary;  // a multipart's
  std::vector<std::size_t> children;
  // A single part's, as the server reads it: lower-case "type/subtype", upper-case transfer encoding, the
  // size of its contents as they are on the server, and whether its disposition is "attachment".
  std::string type;
  std::string encoding;
  std::uint64_t octets = 0;
  bool sized = false;  // whether the structure gave the size (`octets`)
  bool attachment = false;
  bool has_id = false;  // it has a Content-ID (a part that HTML can show inline)
};

// Messages with more parts than this are fetched whole: their headers would make one long command.
inline constexpr std::size_t kMaxNodes = 500;

// The nodes of a BODYSTRUCTURE value; false when it cannot be read (no list, a multipart without its
// boundary, more than kMaxNodes parts or nested deeper than the parser reads).
bool walk(const imap::parse::Val& bodystructure, std::vector<Node>& nodes);

// The message rebuilt from its parts' headers (by header section) and the contents of some single parts (by
// node number); every other part's contents are left empty. False when a header is missing.
bool rebuild(const std::vector<Node>& nodes, const std::map<std::string, std::string>& headers,
             const std::map<std::size_t, std::string>& contents, std::string& out);

// Whether the parser read a rebuilt message as the nodes describe it: as many parts, multiparts in the same
// places. Only then are the parser's part numbers the node numbers.
bool matches(const mime::Message& parsed, const std::vector<Node>& nodes);

// Whether a part below the message's own header has neither a header nor contents (by the header sections
// fetched). That is how a server describes contents it could not divide as the message's header says (a
// boundary that never comes, or the body uses another one) and empty parts between repeated boundaries; the
// parser reads such a message otherwise, so it is read whole.
bool hollow(const std::vector<Node>& nodes, const std::map<std::string, std::string>& headers);

// The "BODY[<section>]" and "BODY[<section>]<origin>" items of the UID's FETCH responses, by upper-case
// section ("2", "1.MIME", "2<0>"). The bytes are moved out of the responses.
std::map<std::string, std::string> bodies(std::vector<imap::parse::Response>& responses, std::uint32_t uid);

// The decoded size of base64 contents of `octets` bytes from their first and last bytes (`head` from the
// start, `tail` to the end, neither overlapping the other): lines as long as the first one up to the last
// one, the last one and the padding as the tail shows them. None when they do not fit that (lines of
// different lengths); contents without a line break in head and tail are taken as one line.
std::optional<std::uint64_t> base64_size(std::uint64_t octets, std::string_view head, std::string_view tail);

// Whether contents in this transfer encoding are their own decoded bytes (7bit, 8bit, binary, none, or one
// the parser does not know and passes through).
bool unencoded(const std::string& encoding);

// The structures of the messages that lists fetched (their FETCH asks for BODYSTRUCTURE), kept so that
// opening a listed message needs no second BODYSTRUCTURE: by account, folder, UIDVALIDITY and UID (a message
// never changes under one UIDVALIDITY). At most kKnownMax messages; the earliest kept go first.
struct Known {
  std::mutex mutex;  // held for one look-up or one message's insertion
  std::map<std::string, std::vector<Node>, std::less<>> by_key;
  std::deque<std::string> order;  // keys, earliest first
};
extern Known& KNOWN;
inline constexpr std::size_t kKnownMax = 5000;

// Keeps the nodes of a listed message's BODYSTRUCTURE; nothing when it cannot be walked.
void remember(std::string_view account, std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid,
              const imap::parse::Val& bodystructure);
// The kept nodes of the message; none when it was not listed here (or has been dropped since).
std::optional<std::vector<Node>> recall(std::string_view account, std::string_view folder,
                                        std::uint32_t uidvalidity, std::uint32_t uid);

}  // namespace mail::structure
