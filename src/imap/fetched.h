// Program values from server values: the record of one FETCH response, the unseen count of a STATUS response
// and the attachment test on a body structure. None of these fail: unusable input gives an empty, absent or
// false result.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "imap/parse.h"

namespace imap {

// One message of a FETCH response.
struct Fetched {
  std::uint32_t uid = 0;                    // UID, never 0
  std::set<std::string> flags;              // FLAGS, ASCII-lower-cased ("\\seen")
  std::uint64_t size = 0;                   // RFC822.SIZE, 0 when absent or not a number
  std::optional<std::string> internaldate;  // INTERNALDATE when an atom or string
  std::optional<parse::Val> bodystructure;  // BODYSTRUCTURE as parsed
  std::optional<std::string> body;          // the last "BODY[...]" item's bytes; absent for NIL

  bool operator==(const Fetched&) const = default;
};

// The record of an untagged "* n FETCH (...)" response; none for any other response, for a key that is not an
// atom or string, and for a missing, zero or out-of-range UID. The rvalue form moves the body and body
// structure out of the response instead of copying them.
std::optional<Fetched> fetched(const parse::Response& response);
std::optional<Fetched> fetched(parse::Response&& response);

// The commonest line of a flags refresh, "* 12 FETCH (UID 40 FLAGS (\\Seen $Forwarded))" (UID and FLAGS in
// either order and any letter case, plain ASCII atoms, single blanks, CRLF), read into `rec` (a record as
// made) without the general parser and its values. False for a line of any other form, which the general
// parser then reads (`rec` is then partly filled): wherever this reads a record, it is the one
// `fetched(*parse::parse(line))` gives.
bool flags_line(std::string_view line, Fetched& rec);

// The UNSEEN count of a STATUS attribute list ("(MESSAGES 3 UNSEEN 1)"): the value of the first UNSEEN key
// when it is a number that fits in 32 bits; none otherwise.
std::optional<std::uint32_t> status_unseen(const parse::Val& attributes);
// The same for any key of a STATUS attribute list ("UIDNEXT", "MESSAGES"; the key in any letter case).
std::optional<std::uint32_t> status_item(const parse::Val& attributes, std::string_view key);

// One "BODY[section]" item name, as a command asks for it ("BODY.PEEK[1.MIME]", "BODY[2]<0.128>": a part of
// 128 bytes from the start) or an answer names it ("BODY[2]<0>"). The section is ASCII-upper-cased.
struct BodyItem {
  std::string section;
  std::optional<std::uint64_t> origin;  // the part's first byte, when only a part is meant
  std::optional<std::uint64_t> count;   // the part's length, when asked for
  // How an answer names the item: "SECTION", or "SECTION<origin>" for a part ("2", "HEADER", "2<0>").
  std::string key() const;
  bool operator==(const BodyItem&) const = default;
};
// The item name at the start of `text` (any letter case); `used` gets its length. None when the text does not
// start with a well-formed BODY or BODY.PEEK item.
std::optional<BodyItem> body_item(std::string_view text, std::size_t* used = nullptr);
// The item name that ends `text` (trailing blanks aside), standing after a blank or "(" or at the start:
// "* 5 FETCH (UID 7 BODY[2]<0> " gives the item BODY[2]<0>. None when the text ends otherwise.
std::optional<BodyItem> body_item_ending(std::string_view text);

// Whether a BODYSTRUCTURE shows an attachment: a disposition of type attachment anywhere in the tree, or a
// non-multipart application part with a name parameter that is not marked inline.
bool has_attachment(const parse::Val& bodystructure);

}  // namespace imap
