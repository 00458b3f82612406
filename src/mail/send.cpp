// Sending a draft: recipients, attachments, the message, SMTP; then the copy in Sent, the answered mark, the
// server draft and the address book, none of which can undo a send that went out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "mail/flags.h"
#include "mail/folders.h"
#include "mail/list.h"
#include "mail/read.h"
#include "mail/send.h"
#include "mail/session.h"
#include "mime/mime.h"
#include "net/runtime.h"
#include "smtp/smtp.h"
#include "store/accounts.h"
#include "store/contacts.h"
#include "store/drafts.h"
#include "store/secrets.h"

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

}  // namespace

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

asio::awaitable<error::Result<void>> send_draft(model::Draft draft) {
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
  auto message = std::move(built->bytes);

  auto sending = smtp::send(account->server, account->email, std::move(*password), sender.address,
                            std::move(envelope), message);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::move(sent).error();

  // The message is out: from here on nothing changes the outcome. Its local draft goes at once, so that no
  // later step (the copy in Sent, the address book's write on a slow disk) leaves it to be offered again when
  // the program is ended meanwhile.
  (void)drafts::remove(draft.id);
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
        auto append = held->conn().append(**folder, "\\Seen", std::move(message));
        auto appended = co_await std::move(append);
        if (!appended) copied = std::move(appended).error();
      }
    }
    if (!copied)
      std::fprintf(stderr, "[mail] Kopie in \xe2\x80\x9eGesendet\xe2\x80\x9c fehlgeschlagen: %s\n",
                   copied.error().text().c_str());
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
  contacts::learn(learned, 3, own_addresses(*account));
  co_return error::Result<void>();
}

}  // namespace mail
