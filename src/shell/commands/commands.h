// The bodies of the commands, with the argument types the dispatcher decodes for them. Bodies that need
// the desktop receive it first; it outlives every task (the program's one desktop, or a test's fake).
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/attach.h"
#include "mime/mime.h"
#include "records/error.h"
#include "records/model.h"
#include "shell/commands/desktop.h"
#include "store/files.h"

namespace commands {

using error::Result;

// The result of a command that replies with a bare value and yet can fail: on success the bare value (null
// for void); on failure the call is rejected with the JSON text of the failure envelope, such as
// {"ok":false,"error":"storage","detail":"No space left on device (os error 28)"}.
template <class T>
struct OrRejected {
  Result<T> result;
};

// Settings, launch at login and the mail-handler registration (settings.cpp).
asio::awaitable<model::Settings> settings_get();
asio::awaitable<OrRejected<model::Settings>> settings_set(Desktop& desktop, model::SettingsPatch patch);
asio::awaitable<bool> is_default_mail_client(Desktop& desktop);
asio::awaitable<bool> make_default_mail_client(Desktop& desktop);

// Accounts (accounts.cpp).
asio::awaitable<Result<std::vector<model::Account>>> accounts_list();
asio::awaitable<Result<model::Account>> accounts_add(model::AccountInput input,
                                                     std::optional<std::string> op_id);
asio::awaitable<Result<model::Account>> accounts_update(std::string id, model::AccountUpdate patch);
asio::awaitable<Result<bool>> accounts_set_password(std::string id, std::string password);
asio::awaitable<Result<bool>> accounts_remove(std::string id);

// Mail, handed to the mail operations (mail.cpp).
asio::awaitable<Result<std::vector<model::Folder>>> mail_folders(std::string account_id,
                                                                 std::optional<bool> cached_only);
asio::awaitable<Result<model::MessagePage>> mail_list(std::string account_id, std::string folder,
                                                      std::optional<model::ListOptions> opts);
// With `op_id`, "mail_undo" with that id cancels the search or the reading while it runs.
asio::awaitable<Result<model::MessagePage>> mail_search(std::string account_id, std::string folder,
                                                        std::string query, std::optional<std::string> op_id);
asio::awaitable<Result<model::MessageDetail>> mail_get(model::MessageRef message,
                                                       std::optional<std::string> op_id);
asio::awaitable<Result<model::PendingOp>> mail_bulk(std::vector<model::MessageRef> messages,
                                                    model::BulkAction action);
// A queued operation comes back; failing that, running work of that id (an account test, a search, a
// reading) is cancelled.
asio::awaitable<Result<model::Undone>> mail_undo(std::string op_id);
asio::awaitable<Result<model::PendingOp>> mail_send(model::Draft draft);

// Attachments: saving, opening and picking them through the desktop (attachments.cpp).
asio::awaitable<Result<bool>> mail_save_attachment(Desktop& desktop, model::MessageRef message,
                                                   std::size_t index);
asio::awaitable<Result<bool>> mail_open_attachment(Desktop& desktop, model::MessageRef message,
                                                   std::size_t index);
asio::awaitable<std::vector<model::OutgoingAttachment>> mail_pick_attachments(Desktop& desktop);

// Drafts (drafts.cpp).
asio::awaitable<OrRejected<void>> drafts_save_local(model::Draft draft);
asio::awaitable<Result<model::Draft>> drafts_save_server(model::Draft draft);
asio::awaitable<Result<bool>> drafts_discard(model::Draft draft);
asio::awaitable<Result<model::Draft>> drafts_open(model::MessageRef message);
asio::awaitable<std::vector<model::Draft>> drafts_pending();

// Application commands: contacts, the window, links, the queue, the message dialog (application.cpp).
asio::awaitable<std::vector<model::Contact>> contacts_suggest(std::string query);
asio::awaitable<void> set_unread(Desktop& desktop, std::int64_t count);
asio::awaitable<void> open_external(Desktop& desktop, std::string url);
asio::awaitable<std::vector<std::string>> take_mailto(Desktop& desktop);
asio::awaitable<void> flush_ops();
asio::awaitable<bool> confirm(Desktop& desktop, std::string text, std::string ok, std::string cancel);
asio::awaitable<void> announce(Desktop& desktop, std::string text, bool alert);

// Reconnects one account after its data changed: stops its watcher, closes its session, then starts the
// watchers of every stored account that has none (this one included).
asio::awaitable<void> restart(std::string account_id);

// Stores a received attachment where the user says: the save dialog with its safe file name, then the bytes
// written there. True when written, false when the user cancelled or chose a place that is no local file,
// "storage" with the system's error text when writing failed. The task does not hold a thread while the
// dialog is open.
asio::awaitable<error::Result<bool>> save_dialog(Desktop& desktop, mime::Attachment attachment);
// The name the save dialog suggests: the safe file name without leading dots (and blanks between them), so
// that it never proposes a hidden file (".bashrc" becomes "bashrc"); "anhang" when nothing is left.
std::string suggested_name(std::string_view filename);

// The save dialog for an attachment written as it arrives: the dialog with suggested_name(filename), then
// `fill` with the chosen local path. True when filled, false when the user cancelled or chose a place that is
// no local file, fill's error otherwise.
asio::awaitable<error::Result<bool>> save_as(Desktop& desktop, std::string filename, mail::FillFile fill);
// The local path of the dialog's choice: a path as it is, a file URL of this machine as its path; none for
// nothing chosen, any other URL or an empty path.
std::optional<std::string> chosen_path(const std::optional<files::Picked>& chosen);

// The writing half of save_dialog: nothing chosen is false; a local path, or a file URL of this machine, gets
// the bytes (files::Replacement: an existing file is replaced only by the whole new one, and kept on any
// failure); any other URL is false and nothing is written.
// Blocks on the file system.
error::Result<bool> write_chosen(const std::optional<files::Picked>& chosen, std::string_view data);
}  // namespace commands
