// Recipient texts: splitting a recipient line, and the address and display name of one recipient text, and
// the text of one model::Address. Plain text functions without state, used by the address book, by building
// messages and by sending. (They keep the address book's namespace, whose names they are.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/model.h"

namespace contacts {

// Splits a recipient line at ',' and ';' outside double quotes and angle brackets; pieces are trimmed and
// empty ones dropped.
std::vector<std::string> split_recipients(std::string_view line);

// The address part of a recipient text: between the last '<' and the next '>' when both exist, else the whole
// text; trimmed, outer double quotes removed, every white-space and control character removed.
std::string bare_address(std::string_view text);

// The name part of a recipient text (before the last '<'), without quotes and control characters; none when
// there is no '<' or the name is blank.
std::optional<std::string> display_name(std::string_view text);

// A recipient text: the address alone, `Name <address>`, or `"Name" <address>` when the name holds one of
// " @ , ; < > (its double quotes removed).
std::string format_contact(const model::Address& address);

}  // namespace contacts
