// A folder's list tried again after the connection to the server was lost: when a synchronisation fails on
// the transport ("unreachable": refused, or the server closed the connection mid-command; "timeout"), one
// background task per account and folder waits as the watcher does after a failure (5, 10, 20, 40, 80, 160,
// then 300 s), synchronises the folder again and, once that succeeds, emits "folderChanged" for it, so that
// the interface loads the list again. A synchronisation of the folder that succeeds meanwhile ends the retry;
// a failure of another kind ("auth", "noFolder", "noAccount", ...) ends it too: the user's next step tries
// again.
//
//   auto page = co_await mail::sync_folder(id, folder);
//   mail::after_sync(id, folder, page ? nullptr : &page.error());
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "mail/watcher.h"
#include "records/error.h"

namespace mail {

// Whether a failed synchronisation is tried again by itself: the server could not be reached, closed the
// connection or did not answer in time.
bool retryable(const error::MailError& error);

// After a synchronisation of the folder: a success ends its retry, a retryable failure starts one (unless one
// runs), any other failure leaves things as they are.
void after_sync(const std::string& account_id, const std::string& folder, const error::MailError* failure);

// Cancels every retry (exit).
void stop_retries();

// The retry itself: waits, synchronises, and so on until it succeeds ("folderChanged") or fails otherwise.
// `first` is the failure that started it.
asio::awaitable<void> retry_sync(std::string account_id, std::string folder, error::MailError first,
                                 std::uint64_t generation);

// Replaces the wait between two tries (tests): an empty sleeper is a real timer.
void configure_retry(watcher::Sleeper sleep);

}  // namespace mail
