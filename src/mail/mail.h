// The mail part (src/mail/): the operations behind the commands (sessions, folders, lists, reading, flags,
// search, sending, bulk actions, the undoable operation queue, the new-mail watcher, adding accounts). It may
// use every part of the core; only the shell uses it.
//
// Mail operations on an account's IMAP server: the one connection per account that every operation shares,
// the folder list with its special folders, and message lists kept in the folder cache.
//
//   auto page = co_await mail::list_messages(account_id, "INBOX", std::nullopt);   // "mail_list"
//   auto folders = co_await mail::list_folders(account_id, std::nullopt);          // "mail_folders"
//
//   auto held = co_await mail::session(account_id);    // exclusive use of the account's connection
//   if (!held) co_return held.error();
//   imap::Conn& conn = held->conn();
//   ...                                                 // released when `held` goes out of scope
//
// Every function that talks to a server returns error::Result; nothing here throws across its boundary.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "imap/conn.h"
#include "mime/mime.h"
#include "net/mutex.h"
#include "records/error.h"
#include "records/model.h"
#include "store/cache.h"

namespace mail {

// ---- sessions ----

// An account's connection slot: at most one connection, used by one operation at a time.
struct Slot {
  net::AsyncMutex lock;
  std::optional<imap::Conn> conn;  // only touched while `lock` is held
};

// Account id -> slot. An entry, once made, stays for the life of the process (its slot may be empty). The
// table is never destroyed: a connection still in it at exit must not outlive the runtime it belongs to.
struct Slots {
  std::mutex mutex;  // held only to look up or insert one entry
  std::optional<std::map<std::string, std::shared_ptr<Slot>, std::less<>>> table;
};
extern Slots& SLOTS;

// The exclusive hold on one account's connection for the length of one operation. Destroying it unlocks the
// slot and leaves the connection in it for the next operation.
class Session {
 public:
  Session(std::shared_ptr<Slot> slot, net::AsyncMutex::Guard hold);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // The connection; a session handed out by `session` always has one.
  imap::Conn& conn();

 private:
  std::shared_ptr<Slot> slot_;
  net::AsyncMutex::Guard hold_;  // declared last: released first
};

// A connection idle for this many whole seconds or more is probed with NOOP before it is handed out.
inline constexpr std::chrono::seconds kProbeAfter{20};
// Whether a connection idle for `elapsed` needs the probe (whole seconds elapsed >= 20).
bool probe_due(std::chrono::steady_clock::duration elapsed);

// The account's slot, made empty on first use. Never fails.
std::shared_ptr<Slot> slot(std::string_view account_id);

// Waits for the account's slot and hands it out with a working connection: a recently used one as it is, an
// older one after a successful NOOP, otherwise a fresh login. "noAccount" for an unknown id (slot untouched);
// the errors of `connect` unchanged (the slot then stays empty).
asio::awaitable<error::Result<Session>> session(std::string account_id);

// The account's password from the secret store, then `login` with its server settings and address.
asio::awaitable<error::Result<imap::Conn>> connect(model::Account account);

// A logged-in connection to the account's IMAP server; the whole login is bounded (30 s by default).
asio::awaitable<error::Result<imap::Conn>> login(model::ServerSettings server, std::string user,
                                                 std::string password, imap::Timeouts limits = {});

// Waits for the account's running operation, empties its slot and logs the connection out (3 s bound).
asio::awaitable<void> close(std::string account_id);
// close() for every stored account, one after another.
asio::awaitable<void> close_all();

// ---- folders ----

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

// ---- message lists ----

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

// Fetches the (up to) 50 highest UIDs below `before`, merges them into the cache and answers with all of it.
asio::awaitable<error::Result<model::MessagePage>> load_older(std::string account_id, std::string folder,
                                                              std::uint32_t before);

// The summaries of a FETCH set ("1:*" by sequence number, or a UID set), newest first; messages flagged
// \Deleted (deletions not yet expunged) left out.
asio::awaitable<error::Result<std::vector<model::MessageSummary>>> summaries(imap::Conn& conn,
                                                                             std::string_view account_id,
                                                                             std::string_view folder,
                                                                             std::string set, bool by_uid);

// Sorts by UID descending and keeps the first of equal UIDs (stable).
void newest_first(std::vector<model::MessageSummary>& list);

model::MessagePage page(std::string folder, cache::FolderCache record, bool from_cache);

// What a flags FETCH over the cached range says about the cached summaries.
struct Refresh {
  std::vector<model::MessageSummary> kept;  // still there, flags from the server, in cached order
  std::vector<std::uint32_t> gone;          // cached but not on the server any more, or flagged \Deleted
  std::vector<std::uint32_t> fresh;         // on the server above `highest_uid`, in fetch order
  bool flags_changed = false;               // some kept summary has other flags now
};
Refresh refresh(std::vector<model::MessageSummary> cached, const std::vector<imap::Fetched>& flags,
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

// ==== reading messages, attachments, flags and deletion, search ====
//
//   auto detail = co_await mail::get_message(ref);                 // "mail_get": body cache, else FETCH
//   auto raw = co_await mail::fetch_raw(ref);                      // the whole message and its flags
//   std::vector<model::MessageRef> refs(1, ref);                 // g++ 12: no braced list inside co_await
//   co_await mail::set_flag(std::move(refs), "\\Flagged", true);
//   co_await mail::delete_ref(draft.server_ref);                  // never fails
//   auto hits = co_await mail::search(account_id, "INBOX", "Rechnung");

// ---- reading messages ----

// A whole message as the server holds it.
struct RawMessage {
  std::string bytes;            // empty when the server sent no body
  std::set<std::string> flags;  // lower-cased ("\\seen")
};

// The message's bytes and flags ("UID FETCH <uid> (UID FLAGS BODY.PEEK[])", which leaves \Seen alone).
// "unknown", "message not found" when the server answers without the UID; session and IMAP errors unchanged.
asio::awaitable<error::Result<RawMessage>> fetch_raw(model::MessageRef ref);

// The body of "mail_get": the cached body when there is one, else fetched, parsed and cached; then the
// message is marked \Seen unless its cached summary is already seen (a failure there is ignored). "flagged"
// follows the cached summary when there is one. "unknown", "message not readable" for bytes that do not
// parse.
asio::awaitable<error::Result<model::MessageDetail>> get_message(model::MessageRef ref);

// ---- attachments of received messages ----

// Attachment number n of a message, fetched again: fetch_raw's errors, "unknown", "message not readable",
// or "unknown", "attachment not found".
asio::awaitable<error::Result<mime::Attachment>> get_attachment(model::MessageRef ref, std::uint64_t n);

// The desktop's opener: opens a local file with the user's default application. Returns the failure's
// message, nothing on success. It is handed a path, never a command line.
using Opener = std::function<asio::awaitable<std::optional<std::string>>(std::filesystem::path file)>;
// The save dialog: true when the attachment was written to the chosen file, false when the user cancelled or
// chose a place that is not a local file, "storage" with the write error's text when writing failed.
using SaveDialog = std::function<asio::awaitable<error::Result<bool>>(mime::Attachment attachment)>;

// Whether a file name's last extension (of its safe form, lower-cased) is one the desktop must never open.
bool risky(std::string_view filename);

// The body of "mail_open_attachment": a risky attachment goes to the save dialog (its result is the reply);
// any other is written to a fresh private temporary directory and opened there ("storage" when writing
// fails, "unknown" with the opener's message when opening fails).
asio::awaitable<error::Result<bool>> open_attachment(model::MessageRef ref, std::uint64_t n, Opener opener,
                                                     SaveDialog save_dialog);
// The body of "mail_save_attachment": the attachment through the save dialog.
asio::awaitable<error::Result<bool>> save_attachment(model::MessageRef ref, std::uint64_t n,
                                                     SaveDialog save_dialog);

// A received message's attachments as a draft's: each points at its attachment number in that message.
std::vector<model::OutgoingAttachment> draft_attachments(const model::MessageRef& ref,
                                                         const std::vector<mime::AttachmentEntry>& entries);
// The body of "drafts_open": the message as a new editable draft (new id, "serverRef" the message). Nothing
// is stored and no flag changes. fetch_raw's errors, or "unknown", "message not readable".
asio::awaitable<error::Result<model::Draft>> open_draft(model::MessageRef ref);

// ---- flags and deletion ----

// The messages of one folder of one account, the unit of a flag change or a bulk action.
struct Group {
  std::string account_id;
  std::string folder;
  std::vector<std::uint32_t> uids;  // in input order, repeats kept

  bool operator==(const Group&) const = default;
};
// One group per (account, folder) in order of first appearance (exact byte comparison).
std::vector<Group> group(const std::vector<model::MessageRef>& refs);

// Sets (value true) or clears one flag ("\\Seen", "\\Flagged", "\\Answered") group by group, each with its
// own session; a group's folder cache is patched once its STORE succeeded. The first failing group's error
// ends the call (earlier groups stay changed). No references: no session, success.
asio::awaitable<error::Result<void>> set_flag(std::vector<model::MessageRef> refs, std::string flag,
                                              bool value);

// Deletes the message for good (\Deleted and expunged) and, when that worked, forgets it in the folder cache.
// Nothing without a reference; every failure is dropped.
asio::awaitable<void> delete_ref(std::optional<model::MessageRef> ref);

// ---- search ----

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

// ---- bulk actions ----

// Carries one action out on messages of any folders and accounts. "seen"/"flagged": set_flag. Every other
// kind moves each (account, folder) group in turn, one command per group, to the trash, archive or junk
// folder, "INBOX" or the target ("delete" in the trash folder itself deletes for good); a group already in
// its target is left alone. The source folder's cache forgets what left it. The first failing group ends the
// call (earlier groups stay done); a missing special folder is "noFolder" with "Delete", "Archive" or "Spam".
asio::awaitable<error::Result<void>> apply_bulk(std::vector<model::MessageRef> refs,
                                                model::BulkAction action);

// ---- sending ----

// The recipient pieces of a draft: every line of "to", then "cc", then "bcc", split with
// contacts::split_recipients.
std::vector<std::string> recipients(const model::Draft& draft);

// The draft's attachments ready for the message, in order: a local file only while drafts::ALLOWED holds its
// path (else "storage", "<filename>: not selected by the user"), read on the blocking pool and only when it
// is a regular file ("storage", "<filename>: <error>"); an attachment of a received message fetched and taken
// by its number, under the draft's file name; one with neither fails with "storage" (never silently left
// out). The first failure ends the call.
asio::awaitable<error::Result<std::vector<mime::Attachment>>> attachments_for(model::Draft draft);

// Sends the draft: the envelope of its recipients (bare addresses, sorted, repeats removed; "smtpRejected",
// "no recipients" when there are none), its attachments, the message without Bcc, over SMTP. After the send
// nothing changes the outcome: the copy in Sent flagged \Seen (a failure reported as "[mail] ..."), \Answered
// on the message it answers, the server copy of the draft deleted, the recipients learned (weight 3).
asio::awaitable<error::Result<void>> send_draft(model::Draft draft);

// Stores the draft in the account's Drafts folder and returns it pointing at that copy. The message is built
// with its Bcc header and its attachments (attachments_for), appended with "\Draft \Seen", and located by the
// APPENDUID code or else by a search for its Message-ID (largest UID). With the copy located, "serverRef"
// names it and every attachment becomes that copy's attachment at its position; without, "serverRef" is
// absent and the attachments stay. Only after that the previous server copy is deleted (when it differs;
// failures ignored), unless an attachment still takes its content from it. Errors: "noAccount"; the folder
// lookup's, or "noFolder", "drafts" without a Drafts folder; attachments_for's; the builder's; the session's;
// the APPEND's (server unchanged); after the APPEND those of SELECT and SEARCH (the new copy stays, the
// previous one too).
asio::awaitable<error::Result<model::Draft>> save_draft(model::Draft draft);

// ---- the account test ----

// The time limits of the account test; the defaults are the product's (tests shorten them).
struct TestLimits {
  imap::Timeouts imap;
  net::Duration smtp = std::chrono::seconds(60);
  // How long each server may stay silent after the connection is made (its greeting, or its side of the TLS
  // handshake): far shorter than a read's minute, so that STARTTLS chosen on a port that expects TLS at once
  // (the server waits for the client's handshake while the client waits for a greeting) or a port that
  // accepts and never answers is reported within seconds, as "no greeting within 10 s".
  net::Duration greeting = std::chrono::seconds(10);
};

// Proves that an address, password and servers work before anything is stored: an IMAP login (user name =
// the trimmed address, the password as given) and logout, then an SMTP login with NOOP on fresh connections
// of its own. The IMAP errors of `login` unchanged (SMTP is then not tried); the SMTP failures classified
// (`smtp::verify`): a server that never authenticated the user fails with "smtpAuth", a NOOP not answered
// positively with "unreachable" (its reply, when one came, as detail). Every detail starts with the server
// that failed ("IMAP: ", "SMTP: ", or the name alone). Touches no session, secret or file.
//
// With a `check_id` the test can be cancelled by `cancel_check(check_id)` while it runs: it then stops at
// once, closes its connections and fails with "unknown", "cancelled".
asio::awaitable<error::Result<void>> test_account(model::AccountInput input, TestLimits limits = {},
                                                  std::string check_id = {});

// Cancels the running account test started with `check_id`; true when one was running. An id whose test has
// not started yet is remembered (the most recent few), so that a cancel that overtakes its test still stops
// it as soon as it starts.
bool cancel_check(const std::string& check_id);

}  // namespace mail

// The extensions of attachments that are saved, never opened: compared with the lower-cased last extension.
namespace commands {
inline constexpr std::array<std::string_view, 97> RISKY_EXTENSIONS = {
    "exe",        "msi",          "msp",        "msix",      "msixbundle",  "appx",
    "appxbundle", "appinstaller", "bat",        "cmd",       "com",         "scr",
    "pif",        "ps1",          "ps1xml",     "psm1",      "psd1",        "vbs",
    "vbe",        "vb",           "js",         "jse",       "mjs",         "ws",
    "wsf",        "wsh",          "wsc",        "sct",       "hta",         "chm",
    "hlp",        "lnk",          "url",        "scf",       "inf",         "jar",
    "jnlp",       "sh",           "bash",       "zsh",       "fish",        "csh",
    "run",        "bin",          "out",        "appimage",  "desktop",     "deb",
    "rpm",        "flatpak",      "flatpakref", "snap",      "apk",         "dmg",
    "pkg",        "app",          "command",    "reg",       "cpl",         "msc",
    "dll",        "ocx",          "sys",        "drv",       "iso",         "img",
    "vhd",        "vhdx",         "udf",        "gadget",    "application", "settingcontent-ms",
    "library-ms", "search-ms",    "theme",      "themepack", "xll",         "wll",
    "py",         "pyw",          "pyc",        "pyz",       "pl",          "rb",
    "php",        "lua",          "ahk",        "au3",       "diagcab",     "diagpkg",
    "mht",        "mhtml",        "svg",        "html",      "htm",         "xhtml",
    "shtml"};
}  // namespace commands
