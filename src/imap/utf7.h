// Modified UTF-7 of IMAP mailbox names, and the display name of a listed mailbox.
#pragma once

#include <string>
#include <string_view>

namespace imap {

namespace utf7 {

// Printable ASCII stays as it is ("&" becomes "&-"); every run of other characters becomes "&", the modified
// Base64 of its UTF-16BE code units (alphabet A-Z a-z 0-9 + ",", no padding), and "-". Invalid UTF-8 in the
// input is read as U+FFFD.
std::string encode(std::string_view text);

// The inverse. Never fails: "&-" gives "&"; a sequence whose Base64 is invalid or holds an odd number of
// bytes, and an "&" with no "-" after it, are copied unchanged; an unpaired surrogate becomes U+FFFD.
std::string decode(std::string_view text);

}  // namespace utf7

// A raw name from a LIST response as the user sees it: "INBOX" for inbox in any letter case, else decoded.
std::string mailbox_name(std::string_view raw);

}  // namespace imap
