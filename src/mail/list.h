// Message lists kept in the folder cache: the first view, refreshes, older pages, the address book fed from
// them.
//
//   auto page = co_await mail::list_messages(account_id, "INBOX", std::nullopt);   // "mail_list"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "imap/conn.h"
#include "records/error.h"
#include "records/model.h"
#include "store/cache.h"

namespace mail {

// How many of the newest messages the first view of a folder fetches, and how many an older page adds.
inline constexpr std::uint32_t kPageSize = 50;

// The FETCH items of a summary and of a flags refresh.
inline constexpr std::string_view kSummaryItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT "
    "MESSAGE-ID IN-REPLY-TO REFERENCES)])";
inline constexpr std::string_view kFlagItems = "(UID FLAGS)";

// The folder's page from its cache file alone ("fromCache" true); an empty page when there is none.
model::MessagePage cached_page(std::string_view account_id, std::string_view folder);

// Refreshes the folder through its cache (flags of cached messages, vanished ones forgotten, new ones
// fetched) or, without a usable cache, fetches its newest 50; saves the cache and answers with all of it.
asio::awaitable<error::Result<model::MessagePage>> sync_folder(std::string account_id, std::string folder);

// Fetches the (up to) 50 highest UIDs below `before` and answers with them alone ("hasMore" when more lie
// below); the cache takes them in where they continue its list (still at most 2000 summaries).
asio::awaitable<error::Result<model::MessagePage>> load_older(std::string account_id, std::string folder,
                                                              std::uint32_t before);

// The summaries of a FETCH set ("1:*" by sequence number, or a UID set), newest first; messages flagged
// \Deleted (deletions not yet expunged) left out.
asio::awaitable<error::Result<std::vector<model::MessageSummary>>> summaries(imap::Conn& conn,
                                                                             std::string_view account_id,
                                                                             std::string_view folder,
                                                                             std::string set, bool by_uid);

// The summaries of FETCH records of the connection's selected folder made with kSummaryItems, newest first;
// messages flagged \Deleted left out. Their structures are kept for opening them (structure::remember).
std::vector<model::MessageSummary> summaries_of(const imap::Conn& conn, std::string_view account_id,
                                                std::string_view folder,
                                                const std::vector<imap::Fetched>& fetched);

// Sorts by UID descending and keeps the first of equal UIDs (stable).
void newest_first(std::vector<model::MessageSummary>& list);

model::MessagePage page(std::string folder, cache::FolderCache record, bool from_cache);

// What a flags FETCH over the cached range says about the cached summaries.
struct Refresh {
  std::vector<std::uint32_t> gone;   // cached but not on the server any more, or flagged \Deleted
  std::vector<std::uint32_t> fresh;  // on the server, not cached (above `highest_uid`, or below it after an
                                     // undelete), in fetch order
  std::vector<cache::Mark> changed;  // cached, with the server's other flags, in cached order
};
Refresh refresh(const std::vector<cache::Mark>& cached, const std::vector<imap::Fetched>& flags,
                std::uint32_t highest_uid);

// The sequence set of the newest 50 messages of a folder holding `exists` ("71:*" for 120, "1:*" up to 50).
std::string newest_set(std::uint32_t exists);

// Feeds the address book from listed messages: senders and Cc (weight 1), or in Drafts and Sent the
// recipients (weight 3); nothing in Junk and Trash. Never fails.
void learn(std::string_view account_id, std::string_view folder,
           const std::vector<model::MessageSummary>& list);

// The account's address followed by its aliases' addresses.
std::vector<std::string> own_addresses(const model::Account& account);

// The body of "mail_list": older page with "before", cache only with "cachedOnly", else a refresh; the page
// passes through ops::hide_leaving.
asio::awaitable<error::Result<model::MessagePage>> list_messages(std::string account_id, std::string folder,
                                                                 std::optional<model::ListOptions> opts);

}  // namespace mail
