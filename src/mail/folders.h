// The folder list with its special folders.
//
//   auto folders = co_await mail::list_folders(account_id, std::nullopt);          // "mail_folders"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "imap/conn.h"
#include "records/error.h"
#include "records/model.h"

namespace mail {

// The role given by a special-use attribute (the path "INBOX" is always the inbox).
std::optional<model::SpecialUse> use_by_attr(std::string_view path, const std::vector<std::string>& attrs);
// The role given by a well-known German or English folder name (whole name, Unicode lower-cased).
std::optional<model::SpecialUse> use_by_name(std::string_view name);

// One listed mailbox as a folder (role from its attributes only).
model::Folder folder_of(const imap::Listed& listed);
// Gives the roles still missing by name (shortest path wins) and sorts: inbox, drafts, sent, archive, junk,
// trash, then the rest by lower-cased path.
void arrange(std::vector<model::Folder>& folders);

// The LIST of all mailboxes with their unseen counts (STATUS for those the LIST did not count), on a held
// connection. Names that cannot be written back to the server unchanged are left out.
asio::awaitable<error::Result<std::vector<imap::Listed>>> list_mailboxes(imap::Conn& conn);

// The account's folders from the server, sorted, stored in the folder cache.
asio::awaitable<error::Result<std::vector<model::Folder>>> folders(std::string account_id);

// The path of the account's folder with this role: from the cached folder list, else from a listing; none
// when there is no such folder.
asio::awaitable<error::Result<std::optional<std::string>>> special_folder(std::string account_id,
                                                                          model::SpecialUse role);

// The body of "mail_folders": the cached list with `cached_only` true (never fails, no network), else
// `folders`.
asio::awaitable<error::Result<std::vector<model::Folder>>> list_folders(std::string account_id,
                                                                        std::optional<bool> cached_only);

}  // namespace mail
