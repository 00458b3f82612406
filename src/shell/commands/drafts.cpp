#include "store/drafts.h"
#include "mail/attach.h"
#include "mail/flags.h"
#include "mail/save_draft.h"
#include "shell/commands/commands.h"

namespace commands {

// A draft that cannot be written rejects the call, so that the composer can say so while the user still has
// the text.
asio::awaitable<OrRejected<void>> drafts_save_local(model::Draft draft) {
  co_return OrRejected<void>{drafts::save(draft)};
}
// The local file is written first and removed only once the server holds the copy.
asio::awaitable<Result<model::Draft>> drafts_save_server(model::Draft draft) {
  (void)drafts::save(draft);  // logged; the server copy is what this command is about
  auto saving = mail::save_draft(draft);
  Result<model::Draft> saved = co_await std::move(saving);
  if (saved) (void)drafts::remove(draft.id);
  co_return saved;
}
asio::awaitable<Result<bool>> drafts_discard(model::Draft draft) {
  (void)drafts::remove(draft.id);  // the local file first; whether there was one does not matter
  co_await mail::delete_ref(std::move(draft.server_ref));
  co_return true;
}
asio::awaitable<Result<model::Draft>> drafts_open(model::MessageRef message) {
  return mail::open_draft(std::move(message));
}
asio::awaitable<std::vector<model::Draft>> drafts_pending() {
  co_return drafts::pending();
}

}  // namespace commands
