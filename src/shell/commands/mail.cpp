/*
 * Coroutine commands that hand folder listing, message paging, search, message fetch, bulk
 * actions, undo and sending to the mail and ops services. Search and fetch run under
 * mail::cancellable with the caller's operation id. Listing reports the outcome of a synchronising
 * request to mail::after_sync.
 */
#include "mail/account.h"
#include "mail/cancel.h"
#include "mail/folders.h"
#include "mail/list.h"
#include "mail/list_retry.h"
#include "mail/ops.h"
#include "mail/read.h"
#include "mail/search.h"
#include "shell/commands/commands.h"

namespace commands {

asio::awaitable<Result<std::vector<model::Folder>>> mail_folders(std::string account_id,
                                                                 std::optional<bool> cached_only) {
  return mail::list_folders(std::move(account_id), cached_only);
}
asio::awaitable<Result<model::MessagePage>> mail_list(std::string account_id, std::string folder,
                                                      std::optional<model::ListOptions> opts) {
  // A synchronisation that lost the server is tried again in the background (mail::after_sync).
  const bool sync = !opts || (!opts->before && !opts->cached_only);
  // sync holds only for the first page fetched from the server: no options at all, or options with
  // neither before nor cached_only set.
  Result<model::MessagePage> page = model::MessagePage{};
  auto listed = co_await mail::list_messages(account_id, folder, std::move(opts));
  page = std::move(listed);
  // after_sync gets nullptr on success and the error on failure, which is what it needs to
  // schedule a background retry.
  if (sync) mail::after_sync(account_id, folder, page ? nullptr : &page.error());
  co_return std::move(page);
}
asio::awaitable<Result<model::MessagePage>> mail_search(std::string account_id, std::string folder,
                                                        std::string query, std::optional<std::string> op_id) {
  auto searching = mail::search_messages(std::move(account_id), std::move(folder), std::move(query));
  // The search is wrapped with the caller's operation id, so a later cancel with that id can stop
  // it before it completes.
  co_return co_await mail::cancellable(op_id.value_or(""), std::move(searching));
}
asio::awaitable<Result<model::MessageDetail>> mail_get(model::MessageRef message,
                                                       std::optional<std::string> op_id) {
  auto reading = mail::get_message(std::move(message));
  co_return co_await mail::cancellable(op_id.value_or(""), std::move(reading));
}
asio::awaitable<Result<model::PendingOp>> mail_bulk(std::vector<model::MessageRef> messages,
                                                    model::BulkAction action) {
  // Bulk actions are queued; the returned PendingOp identifies the operation for a later
  // mail_undo.
  return ops::bulk(std::move(messages), std::move(action));
}
asio::awaitable<Result<model::Undone>> mail_undo(std::string op_id) {
  auto undone = ops::undo(op_id);
  // If the queue cannot undo the id but a running operation with that id is cancelled, the call
  // still succeeds with an empty Undone; otherwise the undo's own error is returned.
  if (!undone && mail::cancel(op_id)) co_return model::Undone{};
  co_return undone;
}
asio::awaitable<Result<model::PendingOp>> mail_send(model::Draft draft) {
  // Sending is only scheduled here; the result is the queued operation, not a delivery.
  co_return ops::schedule_send(std::move(draft));
}

}  // namespace commands
