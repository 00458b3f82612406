#include "shell/commands/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "mail/accounts_add.h"
#include "mail/mail.h"
#include "mail/ops.h"
#include "mail/watcher.h"
#include "net/runtime.h"
#include "shell/core_link.h"
#include "shell/desktop/autostart.h"
#include "shell/desktop/default_client.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/dialogs.h"
#include "store/accounts.h"
#include "store/contacts.h"
#include "store/drafts.h"
#include "store/secrets.h"
#include "store/settings.h"

namespace bodies {

namespace {
// Waits on the blocking pool for an answer given on the main thread. Not a coroutine itself: g++ 12 destroys
// a lambda's captures twice when the lambda is a temporary inside a co_await expression.
asio::awaitable<bool> wait_for(std::future<bool> answer) {
  return net::blocking(
      [answer = std::make_shared<std::future<bool>>(std::move(answer))] { return answer->get(); });
}
}  // namespace
}  // namespace bodies

namespace commands {
namespace {
// An answer that the main thread gives later (a dialog closed, the desktop asked to open a file). The waiting
// task holds no thread meanwhile.
template <class T>
class MainAnswer {
 public:
  void give(T value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
    }
    ready_.set();
  }
  asio::awaitable<T> take() {
    co_await ready_.wait();
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  net::Event ready_;
  std::mutex mutex_;
  std::optional<T> value_;
};

// The desktop's opener for mail::open_attachment.
asio::awaitable<std::optional<std::string>> open_with_desktop(std::filesystem::path file) {
  auto answer = std::make_shared<MainAnswer<std::optional<std::string>>>();
  desktop::open_file(file.string(),
                     [answer](std::optional<std::string> failed) { answer->give(std::move(failed)); });
  co_return co_await answer->take();
}
}  // namespace
}  // namespace commands

namespace bodies {

// Settings.
asio::awaitable<model::Settings> settings_get() {
  co_return settings::get();
}

// A settings file that cannot be written rejects the call; the window then keeps the theme of the stored
// file.
asio::awaitable<OrRejected<model::Settings>> settings_set(AppHandle app, model::SettingsPatch patch) {
  if (patch.autostart) {
    if (auto err = *patch.autostart ? autostart::enable() : autostart::disable())
      std::fprintf(stderr, "[autostart] %s\n", err->c_str());
  }
  Result<model::Settings> result = settings::set(patch);
  const model::Theme theme = result ? result->theme : settings::get().theme;
  desktop::apply_theme(app, theme == model::Theme::Dark    ? "dark"
                            : theme == model::Theme::Light ? "light"
                                                           : "system");
  co_return OrRejected<model::Settings>{std::move(result)};
}

// Mail-handler registration (default_client).
// The external tools run on the blocking pool; the task waits for them.
asio::awaitable<bool> is_default_mail_client() {
  return net::blocking([] { return default_client::is_default_mail_client(); });
}
asio::awaitable<bool> make_default_mail_client(AppHandle) {
  return net::blocking([] { return default_client::make_default_mail_client(); });
}

// Accounts (accounts, secrets, mail::test_account).
asio::awaitable<Result<std::vector<model::Account>>> accounts_list() {
  co_return accounts::list();
}
// The test, the secret and the list are in accounts::add; the new account is reconnected before the reply.
// With `op_id` the account test can be cancelled through "mail_undo" with that id while it runs.
asio::awaitable<Result<model::Account>> accounts_add(model::AccountInput input,
                                                     std::optional<std::string> op_id) {
  accounts::Tester test;  // empty: the real account test (a named local; no temporaries inside co_await)
  if (op_id && !op_id->empty())
    test = [id = *op_id](model::AccountInput in) { return mail::test_account(std::move(in), {}, id); };
  Result<model::Account> stored = co_await accounts::add(std::move(input), std::move(test));
  if (stored) {
    std::string id = stored->id;
    co_await commands::restart(std::move(id));
  }
  co_return stored;
}
asio::awaitable<Result<model::Account>> accounts_update(std::string id, model::AccountUpdate patch) {
  co_return accounts::update(id, patch);
}
// The new password is stored only after the account test passed with it; the old one stays otherwise.
asio::awaitable<Result<bool>> accounts_set_password(std::string id, std::string password) {
  const std::vector<model::Account> listed = accounts::list();
  const model::Account* account = nullptr;
  for (const auto& a : listed)
    if (a.id == id) {
      account = &a;
      break;
    }
  if (!account) co_return error::MailError(error::Code::NoAccount);
  model::AccountInput input{account->name, account->email, password, account->server};
  mail::TestLimits limits;
  Result<void> tested = co_await mail::test_account(std::move(input), limits);
  if (!tested) co_return tested.error();
  Result<void> saved = co_await secrets::set(id, std::move(password));
  if (!saved) co_return saved.error();
  co_await commands::restart(std::move(id));
  co_return true;
}
// The watcher and the session go first, so neither reconnects to an account that is being removed.
asio::awaitable<Result<bool>> accounts_remove(std::string id) {
  watcher::stop(id);
  std::string session = id;
  co_await mail::close(std::move(session));
  Result<void> removed = co_await accounts::remove(std::move(id));
  if (!removed) co_return removed.error();
  co_return true;
}

// Mail (mail operations).
asio::awaitable<Result<std::vector<model::Folder>>> mail_folders(std::string account_id,
                                                                 std::optional<bool> cached_only) {
  return mail::list_folders(std::move(account_id), cached_only);
}
asio::awaitable<Result<model::MessagePage>> mail_list(std::string account_id, std::string folder,
                                                      std::optional<model::ListOptions> opts) {
  return mail::list_messages(std::move(account_id), std::move(folder), std::move(opts));
}
asio::awaitable<Result<model::MessagePage>> mail_search(std::string account_id, std::string folder,
                                                        std::string query) {
  return mail::search_messages(std::move(account_id), std::move(folder), std::move(query));
}
asio::awaitable<Result<model::MessageDetail>> mail_get(model::MessageRef message) {
  return mail::get_message(std::move(message));
}
asio::awaitable<Result<model::PendingOp>> mail_bulk(std::vector<model::MessageRef> messages,
                                                    model::BulkAction action) {
  return ops::bulk(std::move(messages), std::move(action));
}
// A queued operation comes back; failing that, a running account test of that id is cancelled (its
// "accounts_add" then fails with "cancelled").
asio::awaitable<Result<model::Undone>> mail_undo(std::string op_id) {
  auto undone = ops::undo(op_id);
  if (!undone && mail::cancel_check(op_id)) co_return model::Undone{};
  co_return undone;
}
asio::awaitable<Result<model::PendingOp>> mail_send(model::Draft draft) {
  co_return ops::schedule_send(std::move(draft));
}
// The account's session is held only while the message is fetched; the dialog and the opener come after.
asio::awaitable<Result<bool>> mail_save_attachment(AppHandle app, model::MessageRef message,
                                                   std::size_t index) {
  mail::SaveDialog dialog = [app](mime::Attachment a) { return commands::save_dialog(app, std::move(a)); };
  return mail::save_attachment(std::move(message), index, std::move(dialog));
}
// A risky type goes to the save dialog instead of the desktop (mail::open_attachment decides).
asio::awaitable<Result<bool>> mail_open_attachment(AppHandle app, model::MessageRef message,
                                                   std::size_t index) {
  mail::SaveDialog dialog = [app](mime::Attachment a) { return commands::save_dialog(app, std::move(a)); };
  mail::Opener opener = [](std::filesystem::path file) {
    return commands::open_with_desktop(std::move(file));
  };
  return mail::open_attachment(std::move(message), index, std::move(opener), std::move(dialog));
}
// The dialog is shown on the main thread; the body waits for it on the blocking pool.
asio::awaitable<std::vector<model::OutgoingAttachment>> mail_pick_attachments(AppHandle) {
  return net::blocking([] { return drafts::pick_attachments([] { return dialogs::open_files().get(); }); });
}

// Drafts (drafts, mail::save_draft).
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

// Application commands.
asio::awaitable<std::vector<model::Contact>> contacts_suggest(std::string query) {
  co_return contacts::suggest(query);
}
asio::awaitable<void> set_unread(AppHandle app, std::int64_t count) {
  desktop::set_unread(app, count);
  co_return;
}
asio::awaitable<void> open_external(AppHandle app, std::string url) {
  desktop::open_external(app, url);
  co_return;
}
asio::awaitable<std::vector<std::string>> take_mailto() {
  co_return desktop::take_mailto();
}
asio::awaitable<void> flush_ops() {
  co_await core_link::flush_ops();
}
asio::awaitable<bool> confirm(AppHandle, std::string text, std::string ok, std::string cancel) {
  return wait_for(dialogs::confirm(std::move(text), std::move(ok), std::move(cancel)));
}

}  // namespace bodies

namespace commands {
asio::awaitable<void> restart(std::string account_id) {
  watcher::stop(account_id);
  co_await mail::close(std::move(account_id));
  watcher::start_all();
}

asio::awaitable<error::Result<bool>> save_dialog(shell::AppHandle, mime::Attachment attachment) {
  auto answer = std::make_shared<MainAnswer<std::optional<files::Picked>>>();
  dialogs::save_file(files::safe_filename(attachment.filename),
                     [answer](std::optional<files::Picked> chosen) { answer->give(std::move(chosen)); });
  std::optional<files::Picked> chosen = co_await answer->take();
  if (!chosen) co_return false;
  // The bytes are written on the blocking pool (named awaitables: no temporaries inside co_await).
  // (The pool hands back default-constructible values only: the result travels in an optional.)
  auto write = [chosen = std::move(chosen), data = std::move(attachment.data)] {
    return std::optional<error::Result<bool>>(write_chosen(chosen, data));
  };
  auto writing = net::blocking(std::move(write));
  std::optional<error::Result<bool>> written = co_await std::move(writing);
  co_return std::move(*written);
}

error::Result<bool> write_chosen(const std::optional<files::Picked>& chosen, std::string_view data) {
  if (!chosen) return false;
  std::string path;
  if (chosen->kind == files::Picked::Kind::Path) {
    path = chosen->text;
  } else if (auto local = files::file_url_path(chosen->text)) {
    path = std::move(*local);
  } else {
    return false;
  }
  if (path.empty()) return false;
  // The system's text with its number, as everywhere else: "Permission denied (os error 13)".
  const auto failed = [](int err) {
    return error::MailError(error::Code::Storage,
                            std::system_category().message(err) + " (os error " + std::to_string(err) + ")");
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return failed(errno);
  return true;
}

}  // namespace commands
