// Searching a folder on the server.
//
//   auto hits = co_await mail::search(account_id, "INBOX", "Rechnung");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "imap/conn.h"
#include "records/error.h"
#include "records/model.h"

namespace mail {

// How many of the highest hits a search fetches.
inline constexpr std::size_t kSearchFetch = 100;

// The SEARCH command for a query (trimmed of Unicode white space): sender, To, subject or body contain it;
// "CHARSET UTF-8" when the query holds a byte of 0x80 or above.
imap::Cmd search_command(std::string_view query);

// The newest 100 hits of the folder, newest first, with "total" all hits. The folder cache is not touched.
asio::awaitable<error::Result<model::MessagePage>> search(std::string account_id, std::string folder,
                                                          std::string query);
// The body of "mail_search": search() with the messages of queued moves taken out (ops::hide_leaving).
asio::awaitable<error::Result<model::MessagePage>> search_messages(std::string account_id, std::string folder,
                                                                   std::string query);

}  // namespace mail
