// Sending a draft: recipients, attachments, the message, SMTP; then the copy in Sent, the answered mark, the
// server draft and the address book, none of which can undo a send that went out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <glib.h>
#include <utility>

#include "mail/flags.h"
#include "mail/folders.h"
#include "mail/list.h"
#include "mail/read.h"
#include "mail/send.h"
#include "mail/session.h"
#include "mime/mime.h"
#include "net/runtime.h"
#include "records/text.h"
#include "smtp/smtp.h"
#include "store/accounts.h"
#include "store/contacts.h"
#include "store/drafts.h"
#include "store/secrets.h"
#include "store/store.h"

namespace mail {

namespace {

std::string os_error(int err) {
  return error::os_error_text(err);
}

// Reads a whole regular file. Opened without following it into a FIFO or device wait (O_NONBLOCK) and checked
// with fstat on the open descriptor, so that what is read is the regular file that was checked.
error::Result<std::string> read_regular(const std::string& path, const std::string& filename) {
  auto fail = [&](int err) {
    return error::MailError(error::Code::Storage, filename + ": " + os_error(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return error::MailError(error::Code::Storage, filename + ": not a regular file");
  // A regular file never blocks; back to blocking reads so that a short read is the end of the file.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// ---- kept copies ----
//
// A sent message whose copy could not be appended to Sent is kept as "unfiled/<account>/<time>-<hex>.eml"
// under the data root (written like every other file of the store: a fresh 0600 sibling renamed over it,
// flushed to the disk), the time in milliseconds with 13 digits so that the names sort oldest first.

std::filesystem::path kept_dir(const std::string& account_id) {
  return store::data_path("unfiled", store::safe_name(account_id));
}

error::Result<void> keep_copy(const std::string& account_id, const std::string& bytes) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%013lld", static_cast<long long>(ms));
  return store::write_file(kept_dir(account_id) / (std::string(stamp) + "-" + store::random_hex32() + ".eml"),
                           bytes);
}

std::vector<std::filesystem::path> kept_copies(const std::string& account_id) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(kept_dir(account_id), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".eml") && !store::is_temp_name(name) && it->is_regular_file(ec))
      out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The Message-ID of a kept copy, as its header gives it; none when it has none or it cannot be read.
std::optional<std::string> message_id_of(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  auto parsed = mime::parse(end == std::string::npos ? bytes : bytes.substr(0, end + 4));
  if (!parsed) return std::nullopt;
  auto id = parsed->message_id();
  if (id && id->empty()) id.reset();
  return id;
}

void report_copy_failure(const error::MailError& e) {
  std::fprintf(stderr, "[mail] Kopie in \xe2\x80\x9eGesendet\xe2\x80\x9c fehlgeschlagen: %s\n",
               e.text().c_str());
}

// The accounts whose kept copies are being filed now.
struct Filing {
  std::mutex mutex;
  std::set<std::string> accounts;
};
Filing FILING;

// Whether Sent holds a message with this Message-ID already: an earlier APPEND of the copy may have been
// stored although its answer never came. A failure leaves the question open (the copy stays kept).
asio::awaitable<error::Result<bool>> in_folder(imap::Conn& conn, const std::string& folder,
                                               const std::string& message_id) {
  auto select = conn.ensure(folder);
  auto selected = co_await std::move(select);
  if (!selected) co_return std::move(selected).error();
  imap::Cmd cmd("UID SEARCH HEADER MESSAGE-ID ");
  cmd.string(message_id);
  auto search = conn.search(std::move(cmd));
  auto hits = co_await std::move(search);
  if (!hits) co_return std::move(hits).error();
  co_return !hits->empty();
}

// Appends the kept copies on a held session; stops at the first failure that may pass.
asio::awaitable<void> append_kept(imap::Conn& conn, const std::string& folder,
                                  const std::string& account_id) {
  {
    std::lock_guard lock(FILING.mutex);
    if (!FILING.accounts.insert(account_id).second) co_return;
  }
  struct Done {
    const std::string& id;
    ~Done() {
      std::lock_guard lock(FILING.mutex);
      FILING.accounts.erase(id);
    }
  } done{account_id};
  for (const auto& path : kept_copies(account_id)) {
    auto bytes = store::read_file(path);
    if (!bytes) continue;
    if (const auto id = message_id_of(*bytes)) {
      auto look = in_folder(conn, folder, *id);
      auto found = co_await std::move(look);
      if (!found) {
        if (!may_file_later(found.error())) report_copy_failure(found.error());
        co_return;
      }
      if (*found) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        continue;
      }
    }
    auto append = conn.append(folder, "\\Seen", std::move(*bytes));
    auto appended = co_await std::move(append);
    if (!appended && may_file_later(appended.error())) co_return;
    if (!appended) {
      // Refused for good: the user was told that the copy will be filed, so it is not thrown away here.
      report_copy_failure(appended.error());
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace

bool may_file_later(const error::MailError& e) {
  using error::Code;
  if (e.code == Code::Unreachable || e.code == Code::Timeout || e.code == Code::Tls || e.code == Code::Auth ||
      e.code == Code::Storage)
    return true;
  // The server's response code: "[CODE ...] text".
  const std::string_view detail = e.detail ? std::string_view(*e.detail) : std::string_view();
  if (!detail.starts_with("[")) return false;
  const std::size_t end = detail.find_first_of(" ]");
  if (end == std::string_view::npos) return false;
  const std::string code = text::ascii_upper(detail.substr(1, end - 1));
  return code == "OVERQUOTA" || code == "LIMIT" || code == "UNAVAILABLE" || code == "INUSE" ||
         code == "SERVERBUG";
}

std::vector<std::string> recipients(const model::Draft& draft) {
  std::vector<std::string> out;
  for (const auto* lines : {&draft.to, &draft.cc, &draft.bcc})
    for (const auto& line : *lines)
      for (auto& piece : contacts::split_recipients(line)) out.push_back(std::move(piece));
  return out;
}

asio::awaitable<error::Result<std::vector<mime::Attachment>>> attachments_for(model::Draft draft) {
  std::vector<mime::Attachment> out;
  for (const auto& a : draft.attachments) {
    if (a.path) {
      if (!drafts::is_allowed(*a.path))
        co_return error::MailError(error::Code::Storage, a.filename + ": not selected by the user");
      // Wrapped in an optional: the pool's result type must be default-constructible.
      // g++ 12 destroys temporaries inside a co_await expression twice: every awaited task is made first.
      auto reader = [path = *a.path, name = a.filename] {
        return std::optional<error::Result<std::string>>(read_regular(path, name));
      };
      auto task = net::blocking(std::move(reader));
      auto read = co_await std::move(task);
      auto data = std::move(*read);
      if (!data) co_return std::move(data).error();
      out.push_back(mime::Attachment{a.filename, mime::guess_type(a.filename), std::move(*data)});
      continue;
    }
    if (a.source) {
      const auto& s = *a.source;
      model::MessageRef ref{s.account_id, s.folder, s.uid};
      auto task = fetch_raw(std::move(ref));
      auto raw = co_await std::move(task);
      if (!raw) co_return std::move(raw).error();
      auto parsed = mime::parse(raw->bytes);
      if (!parsed) co_return std::move(parsed).error();
      auto part = mime::attachment(*parsed, s.index);
      if (!part) co_return std::move(part).error();
      part->filename = a.filename;
      out.push_back(std::move(*part));
      continue;
    }
    // Neither a file nor a message to take it from: sending without it would lose it silently.
    co_return error::MailError(error::Code::Storage, a.filename + ": the attachment has no content");
  }
  co_return out;
}

asio::awaitable<error::Result<DraftMessage>> draft_message(const model::Account& account, model::Draft draft,
                                                           bool include_bcc) {
  auto gather = attachments_for(draft);
  auto attachments = co_await std::move(gather);
  if (!attachments) co_return std::move(attachments).error();
  DraftMessage out;
  out.sender = accounts::identity(account, draft.from);
  auto bytes = mime::build(draft, out.sender, *attachments, include_bcc);
  if (!bytes) co_return std::move(bytes).error();
  out.bytes = std::move(*bytes);
  co_return out;
}

std::string with_draft_message_id(std::string bytes, const std::string& draft_id) {
  if (draft_id.empty()) return bytes;
  const std::size_t end_of_header = bytes.find("\r\n\r\n");
  for (std::size_t at = 0; at < end_of_header && at < bytes.size();) {
    const std::size_t eol = bytes.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::string_view line(bytes.data() + at, eol - at);
    if (line.size() > 11 && text::ascii_lower(line.substr(0, 11)) == "message-id:") {
      const std::size_t open = line.find('<');
      const std::size_t sign = line.rfind('@');
      if (open == std::string_view::npos || sign == std::string_view::npos || sign < open) break;
      gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, ("send " + draft_id).c_str(), -1);
      const std::string hex(sum);
      g_free(sum);
      // Shaped like the random ids the builder makes: 8-4-4-4-12 hex digits.
      const std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                             hex.substr(16, 4) + "-" + hex.substr(20, 12);
      bytes.replace(at + open + 1, sign - open - 1, id);
      break;
    }
    at = eol + 2;
  }
  return bytes;
}

asio::awaitable<void> file_kept_copies(std::string account_id) {
  if (kept_copies(account_id).empty()) co_return;
  auto find = special_folder(account_id, model::SpecialUse::Sent);
  auto folder = co_await std::move(find);
  if (!folder && !may_file_later(folder.error())) {
    // The account is gone, or the server cannot say where Sent is: the copies have nowhere to go.
    if (folder.error().code == error::Code::NoAccount) {
      std::error_code ignored;
      std::filesystem::remove_all(kept_dir(account_id), ignored);
    }
    co_return;
  }
  if (!folder) co_return;
  if (!*folder) {
    // No Sent folder (any more): a copy is not kept where it cannot go.
    std::error_code ignored;
    std::filesystem::remove_all(kept_dir(account_id), ignored);
    co_return;
  }
  auto take = session(account_id);
  auto held = co_await std::move(take);
  if (!held) co_return;
  auto filing = append_kept(held->conn(), **folder, account_id);
  co_await std::move(filing);
}

asio::awaitable<error::Result<Sent>> send_draft(model::Draft draft) {
  auto account = accounts::get(draft.account_id);
  if (!account) co_return std::move(account).error();
  auto get_password = secrets::get(account->id);
  auto password = co_await std::move(get_password);
  if (!password) co_return std::move(password).error();

  const std::vector<std::string> pieces = recipients(draft);
  std::vector<std::string> envelope;
  envelope.reserve(pieces.size());
  for (const auto& p : pieces) envelope.push_back(contacts::bare_address(p));
  std::sort(envelope.begin(), envelope.end());
  envelope.erase(std::unique(envelope.begin(), envelope.end()), envelope.end());
  if (envelope.empty()) co_return error::MailError(error::Code::SmtpRejected, "no recipients");

  auto make = draft_message(*account, draft, false);
  auto built = co_await std::move(make);
  if (!built) co_return std::move(built).error();
  const model::Identity sender = std::move(built->sender);
  auto message = with_draft_message_id(std::move(built->bytes), draft.id);

  auto sending = smtp::send(account->server, account->email, std::move(*password), sender.address,
                            std::move(envelope), message);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::move(sent).error();

  // The message is out: from here on nothing changes the outcome. Its local draft goes at once, so that no
  // later step (the copy in Sent, the address book's write on a slow disk) leaves it to be offered again when
  // the program is ended meanwhile.
  (void)drafts::remove(draft.id);
  Sent outcome;
  {
    error::Result<void> copied;
    auto find = special_folder(account->id, model::SpecialUse::Sent);
    auto folder = co_await std::move(find);
    if (!folder) {
      copied = std::move(folder).error();
    } else if (*folder) {
      auto take = session(account->id);
      auto held = co_await std::move(take);
      if (!held) {
        copied = std::move(held).error();
      } else {
        auto append = held->conn().append(**folder, "\\Seen", message);
        auto appended = co_await std::move(append);
        if (!appended) {
          copied = std::move(appended).error();
        } else {
          // The server takes copies again: the ones kept from earlier sends go too.
          auto filing = append_kept(held->conn(), **folder, account->id);
          co_await std::move(filing);
        }
      }
    }
    if (!copied) {
      report_copy_failure(copied.error());
      // Kept only while the server may take it later, and only for an account that still exists (it may
      // have been removed while this send ran).
      if (may_file_later(copied.error())) {
        if (auto kept = keep_copy(account->id, message); !kept) {
          std::fprintf(stderr, "[mail] %s\n", kept.error().text().c_str());
        } else if (!accounts::get(account->id)) {
          drop_kept_copies(account->id);
        } else {
          outcome.kept = true;
        }
      }
      outcome.unfiled = std::move(copied).error();
    }
  }
  if (draft.reply_to_ref) {
    std::vector<model::MessageRef> refs(1, *draft.reply_to_ref);
    auto mark = set_flag(std::move(refs), "\\Answered", true);
    (void)co_await std::move(mark);
  }
  auto drop = delete_ref(draft.server_ref);
  co_await std::move(drop);

  std::vector<model::Address> learned;
  learned.reserve(pieces.size());
  for (const auto& p : pieces)
    learned.push_back(model::Address{contacts::display_name(p), contacts::bare_address(p)});
  // The address book's write waits on the disk (a file and a folder sync): it runs on the blocking pool, so
  // that neither the runtime's threads nor an exit that flushes the queue wait for it.
  asio::post(net::blocking_pool(), [learned = std::move(learned), own = own_addresses(*account)] {
    contacts::learn(learned, 3, own);
  });
  co_return outcome;
}

void drop_kept_copies(const std::string& account_id) {
  if (account_id.empty()) return;  // an empty name would address every account's copies
  std::error_code ec;
  std::filesystem::remove_all(kept_dir(account_id), ec);
}

void drop_orphaned_copies() {
  namespace fs = std::filesystem;
  // The folders first, then the accounts: a folder made meanwhile belongs to an account that is listed.
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(store::data_path("unfiled"), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path());
  if (folders.empty()) return;
  std::vector<model::Account> stored;
  if (fs::exists(accounts::path(), ec)) {
    auto bytes = store::read_file(accounts::path());
    if (!bytes) return;
    auto parsed = json::read<std::vector<model::Account>>(*bytes);
    if (!parsed) return;
    stored = std::move(parsed).value();
  } else if (ec) {
    return;
  }
  std::set<std::string> known;
  for (const auto& a : stored) known.insert(store::safe_name(a.id));
  for (const auto& folder : folders)
    if (!known.count(folder.filename().string())) fs::remove_all(folder, ec);
}

}  // namespace mail
