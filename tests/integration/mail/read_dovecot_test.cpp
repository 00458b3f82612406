// Reading, attachments, flags, deletion and search against a real IMAP server, with a second connection that
// looks at (and changes) what the server holds.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "fake_imap.h"
#include "imap_behaviour.h"
#include "mail/attach.h"
#include "mail/flags.h"
#include "mail/list.h"
#include "mail/read.h"
#include "mail/search.h"
#include "mail/session.h"
#include "mime/mime.h"
#include "net/runtime.h"
#include "records/json.h"
#include "scoped_env.h"
#include "scratch.h"
#include "smtp/smtp.h"
#include "smtp_rig.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/secrets.h"
#include "store/store.h"
#include "store_scratch.h"
#include "test_bytes.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::uint16_t port_of(const char* var) {
  return env(var).empty() ? 0 : static_cast<std::uint16_t>(std::stoi(env(var)));
}

// A server with the account the test uses on it and the prefix of the mailboxes it makes there.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::string user, pass, prefix;
};
// The configured server (QM_IMAP_*); its third user where there is one (the rig's: mailboxes made here never
// show up in the folder lists other tests read), else the first.
Target configured() {
  const bool third = !env("QM_IMAP_USER3").empty();
  return {env("QM_IMAP_HOST"), port_of("QM_IMAP_TLS_PORT"), env(third ? "QM_IMAP_USER3" : "QM_IMAP_USER"),
          env(third ? "QM_IMAP_PASS3" : "QM_IMAP_PASS"), env("QM_IMAP_PREFIX")};
}
// The rig's reduced Dovecot and its third user.
Target reduced() {
  return {env("QM_RIG_IMAP_HOST"), port_of("QM_IMAP_REDUCED_TLS_PORT"), env("QM_RIG_USER3"),
          env("QM_RIG_PASS3"), ""};
}

const std::filesystem::path& data_root() {
  return scratch::process_root("quenlor-read-test");
}

// An account in "accounts.json" for the server, its password from a stand-in secret store.
std::string add_account(const Target& t) {
  static std::mutex mutex;
  static std::map<std::string, std::string> passwords;
  static const bool installed = [] {
    secrets::use_backend({.get = [](const std::string& id) -> error::Result<std::string> {
                            std::lock_guard lock(mutex);
                            auto it = passwords.find(id);
                            if (it == passwords.end()) return error::MailError(error::Code::Auth);
                            return it->second;
                          },
                          .set = {},
                          .remove = {}});
    return true;
  }();
  (void)installed;
  (void)data_root();
  std::random_device rd;
  model::Account a;
  a.id = "acct-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
  a.name = a.id;
  a.email = t.user;
  a.server.imap_host = t.host;
  a.server.imap_port = t.port;
  a.server.imap_security = model::Security::Tls;
  auto list = accounts::list();
  list.push_back(a);
  EXPECT_TRUE(accounts::save(list));
  std::lock_guard lock(mutex);
  passwords[a.id] = t.pass;
  return a.id;
}

template <class T>
T core(asio::awaitable<T> task) {
  return net::block_on(std::move(task));
}

// A second connection of the same user that seeds the test's own mailbox and looks at what the server holds.
class Admin {
 public:
  explicit Admin(const Target& t) {
    auto c = fake::run(imap::Conn::login(t.host, t.port, model::Security::Tls, t.user, t.pass));
    if (!c) throw std::runtime_error("admin login: " + c.error().text());
    conn_.emplace(std::move(*c));
    std::random_device rd;
    box_ = t.prefix + "qm-read-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
    simple("CREATE ");
  }
  ~Admin() {
    simple("DELETE ");
    fake::run([](imap::Conn c) -> asio::awaitable<bool> {
      co_await imap::Conn::logout(std::move(c));
      co_return true;
    }(std::move(*conn_)));
  }
  const std::string& box() const { return box_; }

  // The UID from APPENDUID, else found by the message's Message-ID.
  std::uint32_t append(const std::string& message) {
    auto uid = fake::run(conn_->append(box_, "", message));
    if (!uid) throw std::runtime_error("append failed: " + uid.error().text());
    if (*uid) return **uid;
    const auto at = message.find("Message-ID: ");
    if (at == std::string::npos) throw std::runtime_error("append: no APPENDUID and no Message-ID");
    const std::string id = message.substr(at + 12, message.find("\r\n", at) - at - 12);
    const auto hits = search("HEADER Message-ID \"" + id + "\"");
    if (hits.empty()) throw std::runtime_error("append: the message is not in the mailbox");
    return hits.back();
  }
  // The UIDs matching the criteria now: a fresh SELECT first, so that the other connection's changes are in
  // view.
  std::vector<std::uint32_t> search(const std::string& criteria) {
    if (!fake::run(conn_->select(box_))) throw std::runtime_error("select failed");
    auto r = fake::run(conn_->search(imap::Cmd("UID SEARCH " + criteria)));
    if (!r) throw std::runtime_error("search failed");
    return *r;
  }
  void store(std::uint32_t uid, bool add, const std::string& flag) {
    if (!fake::run(conn_->select(box_))) throw std::runtime_error("select failed");
    if (!fake::run(conn_->store({uid}, add, flag))) throw std::runtime_error("store failed");
    // Left again: some servers write a session's flag changes for the others only then.
    if (conn_->has_cap("UNSELECT")) (void)fake::run(conn_->run(imap::Cmd("UNSELECT")));
  }

 private:
  void simple(const std::string& verb) {
    imap::Cmd cmd(verb);
    cmd.mailbox(box_);
    (void)fake::run(conn_->run(std::move(cmd)));
  }
  std::optional<imap::Conn> conn_;
  std::string box_;
};

std::string message(const std::string& subject, const std::string& extra = "",
                    const std::string& body = "Hello.\r\n") {
  static int n = 0;
  return "From: Sender <sender@example.org>\r\nTo: Recipient <recipient@example.org>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <read-" + std::to_string(::getpid()) +
         "-" + std::to_string(++n) + "@example.org>\r\n" + extra + "\r\n" + body;
}

// Skips without a server; fails instead under the test script (QM_REQUIRE_PEERS=1).
#define QM_NEED_PEER(port_var)                                                                       \
  if (env("QM_IMAP_HOST").empty() || port_of(port_var) == 0) {                                       \
    if (env("QM_REQUIRE_PEERS") == "1") FAIL() << "no IMAP server although QM_REQUIRE_PEERS is set"; \
    GTEST_SKIP() << "no test peer: source the env file of tests/peers/start";                        \
  }

const std::string kMixed =
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <bob@example.org>, carol@example.org\r\n"
    "Subject: =?utf-8?q?Rechnung_M=C3=A4rz?=\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <mixed-1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Hallo <img src=\"cid:logo@x\"></p>\r\n"
    "--b\r\n"
    "Content-Type: image/png; name=\"logo.png\"\r\n"
    "Content-ID: <logo@x>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--b\r\n"
    "Content-Type: application/pdf; name=\"invoice.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"invoice.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"Setup.EXE\"\r\n"
    "\r\n"
    "MZ not really a program\r\n"
    "--b--\r\n";

// Attachments whose names tell the desktop nothing: what they hold decides how it would open them.
const std::string kNameless =
    "From: Mallory <mallory@example.org>\r\n"
    "To: alice@example.org\r\n"
    "Subject: Unterlagen\r\n"
    "Message-ID: <nameless@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Siehe Anhang.\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "<!DOCTYPE html><html><body><form action=\"https://evil.example/\">Passwort</form></body></html>\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"werkzeug\"\r\n"
    "\r\n"
    "#!/bin/sh\r\necho hi\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "nur Text\r\n"
    "--b--\r\n";

class MailReadDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_NEED_PEER("QM_IMAP_TLS_PORT");
    admin_.emplace(configured());
    id_ = add_account(configured());
  }
  void TearDown() override {
    if (!id_.empty()) core(mail::close(id_));
    admin_.reset();
  }

  const std::string& box() const { return admin_->box(); }
  model::MessageRef ref(std::uint32_t uid) const { return {id_, box(), uid}; }
  std::vector<std::uint32_t> server_search(const std::string& criteria) { return admin_->search(criteria); }
  // The same after the account's flag changes: on a server that writes a session's flag changes for the
  // others only when it leaves the mailbox, the account's session is ended first.
  std::vector<std::uint32_t> flags_on_server(const std::string& criteria) {
    // A change sent without waiting for its answer (the \Seen of an open) is answered before a NOOP.
    core([](std::string id) -> asio::awaitable<bool> {
      auto held = co_await mail::session(id);
      if (!held) co_return false;
      auto answered = co_await held->conn().noop();
      co_return static_cast<bool>(answered);
    }(id_));
    if (!peers::flags_shown_at_once(*peers::find_imap())) core(mail::close(id_));
    return server_search(criteria);
  }

  std::optional<Admin> admin_;
  std::string id_;
};

std::vector<std::uint32_t> uids_of(const model::MessagePage& page) {
  std::vector<std::uint32_t> out;
  for (const auto& m : page.messages) out.push_back(m.uid);
  return out;
}

}  // namespace

TEST_F(MailReadDovecot, FirstOpenMarksSeenOnceAndASecondOpenSendsNothing) {
  const std::uint32_t uid = admin_->append(kMixed);
  ASSERT_NE(uid, 0u);
  ASSERT_TRUE(core(mail::sync_folder(id_, box())));  // the list shows it unread

  auto first = core(mail::get_message(ref(uid)));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->subject, "Rechnung März");
  ASSERT_TRUE(first->html);
  EXPECT_NE(first->html->find("data:image/png;base64,iVBORw0KGgo="), std::string::npos);
  ASSERT_EQ(first->attachments.size(), 2u);  // the inline logo is not listed
  EXPECT_EQ(first->attachments[0].index, 1u);
  EXPECT_EQ(first->attachments[0].filename, "invoice.pdf");
  EXPECT_EQ(first->attachments[1].index, 2u);
  EXPECT_EQ(flags_on_server("SEEN"), std::vector<std::uint32_t>{uid});
  EXPECT_TRUE(cache::load_folder(id_, box())->messages.at(0).seen);

  // Someone marks it unread elsewhere; opening it again answers from the body cache and, since the cached
  // list says it was read, sends nothing: the server keeps it unread.
  admin_->store(uid, false, "\\Seen");
  auto second = core(mail::get_message(ref(uid)));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server_search("UNSEEN"), std::vector<std::uint32_t>{uid});

  // A message that arrives while the account's connection has the folder open opens too.
  const std::uint32_t later = admin_->append(message("later"));
  auto arrived = core(mail::get_message(ref(later)));
  ASSERT_TRUE(arrived) << arrived.error().text();
  EXPECT_EQ(arrived->subject, "later");

  // A UID the server does not have.
  auto missing = core(mail::get_message(ref(later + 100)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error::MailError(error::Code::Unknown, "message not found"));
}

namespace {

// The commands sent on the account's connection so far (its tag counts them).
std::uint32_t commands_sent(const std::string& account) {
  return core([](std::string id) -> asio::awaitable<std::uint32_t> {
    auto held = co_await mail::session(id);
    co_return held ? held->conn().tag() : 0;
  }(account));
}

// An HTML newsletter with three images it shows inline and a PDF.
std::string newsletter() {
  std::string m =
      "From: News <news@example.org>\r\nTo: bob@example.org\r\nSubject: Newsletter\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <news-" +
      std::to_string(::getpid()) +
      "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
      "--m\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>News <img src=\"cid:a@x\"><img src=\"cid:b@x\">"
      "<img src=\"cid:c@x\"></p>\r\n";
  for (const char* id : {"a", "b", "c"}) {
    std::string png = "iVBORw0KGgo" + std::string(id) + std::string(3000, 'A');
    std::string lines;
    for (std::size_t i = 0; i < png.size(); i += 76) lines += png.substr(i, 76) + "\r\n";
    m += "--r\r\nContent-Type: image/png\r\nContent-ID: <" + std::string(id) +
         "@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines;
  }
  return m +
         "--r--\r\n--m\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         std::string(2000, 'Q') + "\r\n--m--\r\n";
}

}  // namespace

// A message the list has shown opens with one FETCH of its contents and the STORE of \Seen sent with it: no
// second BODYSTRUCTURE, for plain text and for HTML with inline images alike; the view is the whole
// message's.
TEST_F(MailReadDovecot, AListedMessageOpensWithOneFetchAndTheStore) {
  const std::string plain = message("plain", "", "Just text.\r\n");
  const std::uint32_t text_uid = admin_->append(plain);
  const std::uint32_t html_uid = admin_->append(newsletter());
  ASSERT_TRUE(core(mail::sync_folder(id_, box())));
  for (const std::uint32_t uid : {text_uid, html_uid}) {
    SCOPED_TRACE(uid);
    const std::uint32_t before = commands_sent(id_);
    auto view = core(mail::get_message(ref(uid)));
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(commands_sent(id_) - before, 2u);
    auto raw = core(mail::fetch_raw(ref(uid)));
    ASSERT_TRUE(raw);
    auto whole = mime::parse(std::move(raw->bytes));
    ASSERT_TRUE(whole);
    EXPECT_EQ(json::write(*view), json::write(mime::detail(ref(uid), *whole, {})));
    EXPECT_TRUE(cache::find(id_, box(), uid)->seen);
  }
  EXPECT_EQ(flags_on_server("SEEN"), (std::vector<std::uint32_t>{text_uid, html_uid}));
}

TEST_F(MailReadDovecot, AttachmentsOpenedSavedAndCarriedIntoADraft) {
  const std::uint32_t uid = admin_->append(kMixed);
  const auto tmp = data_root() / ("tmp-" + id_);
  std::filesystem::create_directories(tmp);
  std::optional<ScopedEnv> tmpdir(std::in_place, "TMPDIR", tmp.string());

  std::vector<std::filesystem::path> opened;
  std::vector<std::string> offered;
  mail::Opener opener = [&](std::filesystem::path p) -> asio::awaitable<std::optional<std::string>> {
    opened.push_back(p);
    co_return std::nullopt;
  };
  mail::SaveDialog dialog = [&](mime::Attachment a) -> asio::awaitable<error::Result<bool>> {
    offered.push_back(a.filename);
    co_return false;
  };
  auto pdf = core(mail::open_attachment(ref(uid), 1, opener, dialog));
  auto exe = core(mail::open_attachment(ref(uid), 2, opener, dialog));
  auto logo = core(mail::get_attachment(ref(uid), 0));
  mail::SaveAs save_as = [&](std::string name, mail::FillFile) -> asio::awaitable<error::Result<bool>> {
    offered.push_back(std::move(name));
    co_return false;
  };
  auto beyond = core(mail::save_attachment(ref(uid), 3, save_as));
  tmpdir.reset();

  ASSERT_TRUE(pdf) << pdf.error().text();
  EXPECT_TRUE(*pdf);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].parent_path().parent_path(), tmp);
  std::ifstream in(opened[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4\n");
  ASSERT_TRUE(exe);
  EXPECT_FALSE(*exe);  // the save dialog was cancelled; the program was never opened
  EXPECT_EQ(offered, std::vector<std::string>{"Setup.EXE"});
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->content_type, "image/png");
  EXPECT_EQ(logo->data, std::string("\x89PNG\r\n\x1a\n", 8));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), error::MailError(error::Code::Unknown, "attachment not found"));

  auto draft = core(mail::open_draft(ref(uid)));
  ASSERT_TRUE(draft) << draft.error().text();
  EXPECT_EQ(draft->from, "alice@example.org");
  EXPECT_EQ(draft->to, (std::vector<std::string>{"Bob <bob@example.org>", "carol@example.org"}));
  EXPECT_EQ(draft->server_ref, ref(uid));
  ASSERT_EQ(draft->attachments.size(), 3u);
  EXPECT_EQ(draft->attachments[2].source, (model::AttachmentSource{id_, box(), uid, 2}));
  EXPECT_TRUE(server_search("SEEN").empty());  // neither attachments nor drafts mark it read
}

// Attachments whose names tell the desktop nothing are judged by their bytes, as the desktop would: a
// nameless HTML part and an extension-less script go to the save dialog; nameless plain text opens.
TEST_F(MailReadDovecot, NamelessAttachmentsAreJudgedByTheirContent) {
  const std::uint32_t uid = admin_->append(kNameless);
  const auto tmp = data_root() / ("tmp-" + id_);
  std::filesystem::create_directories(tmp);
  std::vector<std::filesystem::path> opened;
  std::vector<std::string> offered;
  mail::Opener opener = [&](std::filesystem::path p) -> asio::awaitable<std::optional<std::string>> {
    opened.push_back(p);
    co_return std::nullopt;
  };
  mail::SaveDialog dialog = [&](mime::Attachment a) -> asio::awaitable<error::Result<bool>> {
    offered.push_back(a.filename);
    co_return false;
  };
  {
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    for (std::uint64_t n : {0, 1, 2}) {
      auto r = core(mail::open_attachment(ref(uid), n, opener, dialog));
      ASSERT_TRUE(r) << n << ": " << r.error().text();
    }
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"anhang-1", "werkzeug"}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].filename(), "anhang-3");
}

// Saving fetches the one part and writes it decoded as it comes: base64 and quoted-printable, parts nested
// in multiparts, an 8-bit part; the file holds exactly what reading the whole message gives for that number.
// An attached message (which the parser hands out rewritten) still saves through the whole message.
TEST_F(MailReadDovecot, SavingWritesOnlyTheChosenPartByteForByte) {
  const std::string zip = test_bytes::noise(300000, 7);
  const std::string photo = test_bytes::noise(4000, 11);
  // Soft line breaks, an encoded "=", trailing blanks kept by "=20", an 8-bit byte and a final line without
  // a line end.
  const std::string qp_text =
      std::string("Gr\xC3\xBC\xC3\x9F") + "e = x  \r\n" + std::string(150, 'a') + "\r\nend";
  const std::string qp =
      "Gr=C3=BC=C3=9Fe =3D x =20\r\n" + std::string(75, 'a') + "=\r\n" + std::string(75, 'a') + "\r\nend";
  const std::string raw =
      "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Parts\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <parts-" +
      id_ +
      "@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
      "--rel\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n"
      "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <img src=\"cid:p@x\"></p>\r\n"
      "--alt--\r\n"
      "--rel\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-ID: <p@x>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      test_bytes::base64_lines(photo) +
      "--rel--\r\n"
      "--outer\r\nContent-Type: application/zip; name=\"data.zip\"\r\n"
      "Content-Disposition: attachment; filename=\"data.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      test_bytes::base64_lines(zip) +
      "--outer\r\nContent-Type: multipart/mixed; boundary=\"inner\"\r\n\r\n"
      "--inner\r\nContent-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\n"
      "Content-Disposition: attachment\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
      qp +
      "\r\n"
      "--inner\r\nContent-Type: text/csv; name=\"list.csv\"\r\nContent-Disposition: attachment\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\na;b\r\n\xC3\xA4;\xC3\xB6\r\n"
      "--inner--\r\n"
      "--outer\r\nContent-Type: message/rfc822\r\n\r\n"
      "From: c@example.org\r\nSubject: Inner\r\n\r\nInner body\r\n"
      "--outer--\r\n";
  const std::uint32_t uid = admin_->append(raw);
  const auto dir = data_root() / ("save-" + id_);
  std::filesystem::create_directories(dir);

  std::vector<std::string> offered;
  std::string chosen;
  mail::SaveAs save_as = [&](std::string name, mail::FillFile fill) -> asio::awaitable<error::Result<bool>> {
    offered.push_back(name);
    auto filled = co_await fill(chosen);
    if (!filled) co_return std::move(filled).error();
    co_return true;
  };
  // photo.jpg (inline, still numbered), data.zip, notes.txt, list.csv, the attached message.
  const std::vector<std::string> names = {"photo.jpg", "data.zip", "notes.txt", "list.csv",
                                          "nachricht-5.eml"};
  for (std::size_t n = 0; n < names.size(); ++n) {
    SCOPED_TRACE(names[n]);
    chosen = (dir / std::to_string(n)).string();
    auto whole = core(mail::get_attachment(ref(uid), n));
    ASSERT_TRUE(whole) << whole.error().text();
    auto saved = core(mail::save_attachment(ref(uid), n, save_as));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(*saved);
    EXPECT_EQ(offered.back(), names[n]);
    EXPECT_EQ(whole->filename, names[n]);
    const std::string file = scratch::read_raw(chosen);
    EXPECT_EQ(file.size(), whole->data.size());
    EXPECT_TRUE(file == whole->data);
  }
  EXPECT_TRUE(scratch::read_raw(dir / "0") == photo);
  EXPECT_TRUE(scratch::read_raw(dir / "1") == zip);
  EXPECT_EQ(scratch::read_raw(dir / "2"), qp_text);
  EXPECT_EQ(scratch::read_raw(dir / "3"), "a;b\r\n\xC3\xA4;\xC3\xB6");

  // The streamed ones located their part without any contents.
  auto place = core(mail::locate_attachment(ref(uid), 1));
  ASSERT_TRUE(place);
  ASSERT_TRUE(*place);
  EXPECT_EQ((*place)->section, "2");
  EXPECT_EQ((*place)->head.content_type, "application/zip");
  EXPECT_TRUE((*place)->head.data.empty());
  auto nested = core(mail::locate_attachment(ref(uid), 2));
  ASSERT_TRUE(nested && *nested);
  EXPECT_EQ((*nested)->section, "3.1");
  auto message = core(mail::locate_attachment(ref(uid), 4));
  ASSERT_TRUE(message);
  EXPECT_FALSE(*message);  // fetched whole

  // A file that cannot be written is "storage"; past the last attachment nothing is offered.
  chosen = (dir / "missing" / "x").string();
  auto unwritable = core(mail::save_attachment(ref(uid), 1, save_as));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code, error::Code::Storage);
  const auto before = offered.size();
  auto beyond = core(mail::save_attachment(ref(uid), 5, save_as));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), error::MailError(error::Code::Unknown, "attachment not found"));
  EXPECT_EQ(offered.size(), before);
  std::filesystem::remove_all(dir);
}

// A message another client flags \Deleted is hidden; undeleted, it is back at the next refresh.
TEST_F(MailReadDovecot, AMessageUndeletedElsewhereComesBack) {
  const std::uint32_t a = admin_->append(message("one"));
  const std::uint32_t b = admin_->append(message("two"));
  const std::uint32_t c = admin_->append(message("three"));
  auto listed = [&] {
    auto page = core(mail::sync_folder(id_, box()));
    EXPECT_TRUE(page) << page.error().text();
    return page ? uids_of(*page) : std::vector<std::uint32_t>{};
  };
  EXPECT_EQ(listed(), (std::vector<std::uint32_t>{c, b, a}));
  admin_->store(b, true, "\\Deleted");
  EXPECT_EQ(listed(), (std::vector<std::uint32_t>{c, a}));
  admin_->store(b, false, "\\Deleted");
  EXPECT_EQ(listed(), (std::vector<std::uint32_t>{c, b, a}));
  EXPECT_EQ(uids_of(mail::cached_page(id_, box())), (std::vector<std::uint32_t>{c, b, a}));
}

// Attachments of every kind leave through Dovecot's submission service, come back over IMAP and are saved
// over an existing file byte for byte; Python's email package reads the same bytes from the delivered
// message.
TEST_F(MailReadDovecot, AttachmentsTravelByteForByte) {
  if (env("QM_SUBMISSION_TLS_PORT").empty() || env("QM_SMTP_SPOOL").empty())
    GTEST_SKIP() << "no submission service: source the env file of tests/peers/start";
  std::string eight_bit = std::string("NUL\0here\n", 9);
  for (int ch = 0x80; ch < 0x100; ++ch) eight_bit += static_cast<char>(ch);
  const std::string png = "\x89PNG\r\n\x1a\n" + test_bytes::noise(600, 3);
  const std::vector<mime::Attachment> atts{
      {"lf.txt", "text/plain", "one\ntwo\n"},
      {"crlf.txt", "text/plain", "one\r\ntwo\r\n"},
      {"cr.txt", "text/plain", "one\rtwo\r"},
      {"mixed.txt", "text/plain", "a\nb\r\nc\rd"},
      {"no-end.txt", "text/plain", "no final newline"},
      {"long.txt", "text/plain", std::string(999, 'L') + "\n"},
      {"mbox.txt", "text/plain", "From here\n.\n..\n.dot\n"},
      {"bytes.txt", "text/plain", eight_bit},
      {"empty.bin", "application/octet-stream", ""},
      {"run.sh", "application/x-shellscript", "#!/bin/sh\necho hi\n"},
      {"table.csv", "application/octet-stream", "a,b\n1,2\n"},
      {"doc.pdf", "application/pdf", "%PDF-1.4\n%\xe2\xe3\n1 0 obj\n<<>>\nendobj\n%%EOF\n"},
      {"pic.png", "image/png", png},
  };
  const std::string token = "bytes-" + store::random_hex32();
  model::Draft d;
  d.id = token;
  d.account_id = id_;
  d.to = {"someone@example.org"};
  d.subject = token;
  d.html = "<p>files</p>";
  const std::string sender = env("QM_SUBMISSION_USER");
  auto built = mime::build(d, model::Identity{"", sender}, atts, false);
  ASSERT_TRUE(built);
  model::ServerSettings server;
  server.smtp_host = env("QM_SUBMISSION_HOST");
  server.smtp_port = port_of("QM_SUBMISSION_TLS_PORT");
  server.smtp_security = model::Security::Tls;
  auto sent = rig::run_on_strand(
      smtp::send(server, sender, env("QM_SUBMISSION_PASS"), sender, {"someone@example.org"}, *built));
  ASSERT_TRUE(sent) << sent.error().text();
  auto delivered = rig::wait_spooled(token);
  ASSERT_TRUE(delivered);
  const std::uint32_t uid = admin_->append(delivered->data);

  const auto dir = data_root() / ("bytes-" + id_);
  std::filesystem::create_directories(dir);
  const std::string eml = (dir / "delivered.eml").string();
  scratch::write_raw(eml, delivered->data);
  std::string chosen;
  mail::SaveAs save_as = [&](std::string, mail::FillFile fill) -> asio::awaitable<error::Result<bool>> {
    auto filled = co_await fill(chosen);
    if (!filled) co_return std::move(filled).error();
    co_return true;
  };
  auto sha256 = [](const std::string& bytes) {
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                             bytes.size());
    std::string out = sum;
    g_free(sum);
    return out;
  };
  std::string expected_sums;
  for (std::size_t n = 0; n < atts.size(); ++n) {
    SCOPED_TRACE(atts[n].filename);
    chosen = (dir / atts[n].filename).string();
    scratch::write_raw(chosen, "an older file of the same name");
    auto saved = core(mail::save_attachment(ref(uid), n, save_as));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(sha256(scratch::read_raw(chosen)), sha256(atts[n].data));
    expected_sums += atts[n].filename + " " + sha256(atts[n].data) + "\n";
  }

  // Python's reading of the delivered bytes.
  const std::string script =
      "import email, email.policy, hashlib, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "for p in m.iter_attachments():\n"
      "    print(p.get_filename(), hashlib.sha256(p.get_payload(decode=True) or b'').hexdigest())\n";
  scratch::write_raw(dir / "sums.py", script);
  const std::string command = "/usr/bin/python3 " + (dir / "sums.py").string() + " " + eml;
  std::string python;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) python.append(buf, n);
    EXPECT_EQ(::pclose(out), 0);
  }
  EXPECT_EQ(python, expected_sums);
  std::filesystem::remove_all(dir);
}

// Malformed messages whose structure on the server does not divide them as the parser does (a boundary that
// never comes, a body divided by another boundary, empty parts between repeated boundaries) read as the whole
// message reads, and their attachments are saved by the same numbers.
TEST_F(MailReadDovecot, MalformedMessagesReadAsTheWholeMessage) {
  for (const char* name : {"no_boundary.eml", "other_boundary.eml", "empty_parts.eml"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::filesystem::path(QUENLOR_FIXTURES) / "mime" / "hollow" / name, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(raw.empty());
    raw.insert(raw.find("Message-ID: <") + 13, id_);  // unique in the mailbox
    const std::uint32_t uid = admin_->append(raw);
    auto read = core(mail::get_message(ref(uid)));
    ASSERT_TRUE(read) << read.error().text();
    auto parsed = mime::parse(raw);
    ASSERT_TRUE(parsed);
    const auto whole = mime::detail(ref(uid), *parsed, {});
    EXPECT_EQ(read->html, whole.html);
    EXPECT_EQ(read->text, whole.text);
    EXPECT_EQ(read->attachments, whole.attachments);
    EXPECT_TRUE(read->text.value_or("").size() + read->html.value_or("").size() > 0);
    auto place = core(mail::locate_attachment(ref(uid), 0));
    EXPECT_TRUE(!place || !*place);  // saved through the whole message, by the whole message's numbers
  }
}

TEST_F(MailReadDovecot, FlagsAndDeletionOnTheServerAndInTheCache) {
  const std::uint32_t a = admin_->append(message("one"));
  const std::uint32_t b = admin_->append(message("two"));
  ASSERT_TRUE(core(mail::sync_folder(id_, box())));

  ASSERT_TRUE(core(mail::set_flag({ref(a), ref(b), ref(a)}, "\\Flagged", true)));
  EXPECT_EQ(flags_on_server("FLAGGED"), (std::vector<std::uint32_t>{a, b}));
  ASSERT_TRUE(core(mail::set_flag({ref(b)}, "\\Answered", true)));
  ASSERT_TRUE(core(mail::set_flag({ref(a)}, "\\Flagged", false)));
  EXPECT_EQ(flags_on_server("FLAGGED"), std::vector<std::uint32_t>{b});
  EXPECT_EQ(server_search("ANSWERED"), std::vector<std::uint32_t>{b});
  auto cached = cache::load_folder(id_, box());
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->messages.size(), 2u);
  EXPECT_TRUE(cached->messages[0].flagged && cached->messages[0].answered);   // b, newest first
  EXPECT_FALSE(cached->messages[1].flagged || cached->messages[1].answered);  // a

  // A flag change in a folder that does not exist fails as such.
  auto nofolder = core(mail::set_flag({{id_, box() + "-gone", 1}}, "\\Seen", true));
  ASSERT_FALSE(nofolder);
  EXPECT_EQ(nofolder.error().code, error::Code::NoFolder);

  core(mail::delete_ref(ref(a)));
  EXPECT_EQ(server_search("ALL"), std::vector<std::uint32_t>{b});
  EXPECT_EQ(cache::load_folder(id_, box())->messages.size(), 1u);
  // Already gone: the server accepts the commands and the cache forgets it again (nothing left to forget).
  core(mail::delete_ref(ref(a)));
  core(mail::delete_ref(model::MessageRef{id_, box() + "-gone", b}));
  EXPECT_EQ(server_search("ALL"), std::vector<std::uint32_t>{b});
  EXPECT_EQ(cache::load_folder(id_, box())->messages.size(), 1u);
}

TEST_F(MailReadDovecot, SearchAnswersTheNewestHitsWithTheTotal) {
  std::vector<std::uint32_t> hits;
  for (int i = 0; i < 105; ++i) {
    hits.push_back(admin_->append(message("Rechnung " + std::to_string(i))));
    if (i % 20 == 0) admin_->append(message("Something else"));
  }
  const std::uint32_t greeting = admin_->append(message(
      "=?utf-8?q?Viele_Gr=C3=BC=C3=9Fe?=",
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n",
      "Bis bald, J\xC3\xBCrgen\r\n"));
  ASSERT_TRUE(core(mail::sync_folder(id_, box())));
  const auto before = cache::load_folder(id_, box());

  auto page = core(mail::search_messages(id_, box(), "  rechnung\t"));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->total, 105u);
  EXPECT_FALSE(page->has_more);
  EXPECT_FALSE(page->from_cache);
  std::vector<std::uint32_t> newest(hits.rbegin(), hits.rbegin() + 100);
  EXPECT_EQ(uids_of(*page), newest);
  EXPECT_EQ(page->messages.front().subject, "Rechnung 104");

  auto subject = core(mail::search(id_, box(), "grüße"));
  ASSERT_TRUE(subject) << subject.error().text();
  EXPECT_EQ(uids_of(*subject), std::vector<std::uint32_t>{greeting});
  auto body = core(mail::search(id_, box(), "Jürgen"));
  ASSERT_TRUE(body);
  EXPECT_EQ(uids_of(*body), std::vector<std::uint32_t>{greeting});

  auto none = core(mail::search(id_, box(), "nowhere-to-be-found"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (model::MessagePage{box(), 0, {}, false, false}));
  EXPECT_EQ(cache::load_folder(id_, box()), before);  // searching leaves the folder's cache alone
}

TEST(MailReadDovecotReduced, SearchWithSynchronisingLiterals) {
  QM_NEED_PEER("QM_IMAP_REDUCED_TLS_PORT");
  Admin admin(reduced());
  const std::uint32_t uid = admin.append(message("=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?="));
  admin.append(message("plain"));
  const std::string id = add_account(reduced());
  auto page = core(mail::search(id, admin.box(), "köln"));
  core(mail::close(id));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->total, 1u);
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_EQ(page->messages[0].uid, uid);
}

// ---- the reader fetches what it shows ----

namespace {

// A message put together part by part, remembering how many of its bytes are contents the reader must not
// fetch.
struct Built {
  std::string raw;
  std::size_t unshown = 0;  // encoded bytes of contents the view neither shows nor previews
};

std::string part(const std::string& headers, const std::string& body) {
  return headers + "\r\n" + body;
}
std::string multipart(const std::string& type, const std::string& boundary,
                      const std::vector<std::string>& parts) {
  std::string out = "Content-Type: multipart/" + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
  return out + "--" + boundary + "--\r\n";
}
// A base64 part with the given headers and contents; its encoded size is added to `unshown` when the reader
// leaves it on the server.
std::string binary(Built& m, const std::string& headers, const std::string& data, bool shown,
                   std::size_t width = 76) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  const std::string text(b);
  g_free(b);
  std::string body;
  for (std::size_t i = 0; i < text.size(); i += width) body += (i ? "\r\n" : "") + text.substr(i, width);
  if (!shown) m.unshown += body.size();
  return part(headers + "Content-Transfer-Encoding: base64\r\n", body);
}
std::string ballast(Built& m) {
  return binary(
      m,
      "Content-Type: application/octet-stream; name=\"ballast.bin\"\r\nContent-Disposition: attachment\r\n",
      test_bytes::noise(300000, 3), false);
}
Built finish(Built m, const std::string& subject, const std::string& body_headers_and_body) {
  m.raw = "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
          "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <shape-" + subject + "-" +
          std::to_string(::getpid()) + "@example.org>\r\nMIME-Version: 1.0\r\n" + body_headers_and_body;
  return m;
}

// The shapes of messages the reader meets, each with contents it must leave on the server.
std::vector<std::pair<std::string, Built>> shapes() {
  std::vector<std::pair<std::string, Built>> out;
  const std::string latin1_qp = "Sch=F6ne Gr=FC=DFe,=\r\nein langer Satz =3D wei=DFer Text.\r\n";
  {
    Built m;
    out.emplace_back("plain", finish(m, "plain",
                                     part("Content-Type: text/plain; charset=iso-8859-1\r\n"
                                          "Content-Transfer-Encoding: quoted-printable\r\n",
                                          latin1_qp)));
  }
  {
    Built m;
    const std::string alt =
        multipart("alternative", "alt",
                  {binary(m, "Content-Type: text/plain; charset=utf-8\r\n",
                          "Gr\xC3\xBC\xC3\x9F"
                          "e aus K\xC3\xB6ln\r\n",
                          true),
                   part("Content-Type: text/html; charset=windows-1252\r\nContent-Transfer-Encoding: "
                        "quoted-printable\r\n",
                        "<p>Gr=FC=DFe aus K=F6ln =80 <a href=3D\"https://example.org/\">hier</a></p>")});
    const std::string b = ballast(m);
    out.emplace_back("alternative", finish(m, "alternative", multipart("mixed", "mix", {alt, b})));
  }
  {
    Built m;
    const std::string html = part("Content-Type: text/html; charset=utf-8\r\n",
                                  "<p>Logo <img src=\"cid:logo@x\"> and again <img src=\"cid:logo@x\"></p>");
    const std::string logo =
        binary(m, "Content-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo@x>\r\n",
               test_bytes::noise(2000, 5), true);
    const std::string unused =
        binary(m, "Content-Type: image/gif; name=\"unused.gif\"\r\nContent-ID: <unused@x>\r\n",
               test_bytes::noise(1500, 6),
               true);  // listed with a preview
    const std::string related = multipart("related", "rel", {html, logo, unused});
    const std::string photo = binary(m,
                                     "Content-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Disposition: "
                                     "attachment; filename=\"photo.jpg\"\r\n",
                                     test_bytes::noise(50000, 8), true);
    const std::string svg = binary(m, "Content-Type: image/svg+xml; name=\"drawing.svg\"\r\n",
                                   "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false);
    // Base64 in lines of 64 characters, and in one line.
    const std::string pem = binary(m, "Content-Type: application/x-x509-ca-cert; name=\"ca.crt\"\r\n",
                                   test_bytes::noise(40001, 17), false, 64);
    const std::string line = binary(m, "Content-Type: application/octet-stream; name=\"line.bin\"\r\n",
                                    test_bytes::noise(602, 18), false, 1u << 20);
    const std::string b = ballast(m);
    out.emplace_back("related",
                     finish(m, "related", multipart("mixed", "mix", {related, photo, svg, pem, line, b})));
  }
  {
    // The limits: an image of 4,999,999 bytes is shown inline, one of 5,000,000 stays an attachment; a PNG
    // of 2,999,999 bytes has a preview, one of 3,000,000 none. What is not shown stays on the server.
    Built m;
    const std::string html = part("Content-Type: text/html; charset=utf-8\r\n",
                                  "<p><img src=\"cid:small@x\"><img src=\"cid:large@x\"></p>");
    const std::string small = binary(m, "Content-Type: image/jpeg\r\nContent-ID: <small@x>\r\n",
                                     test_bytes::noise(4999999, 9), true);
    const std::string large = binary(m, "Content-Type: image/jpeg\r\nContent-ID: <large@x>\r\n",
                                     test_bytes::noise(5000000, 10), false);
    const std::string preview =
        binary(m, "Content-Type: image/png; name=\"a.png\"\r\n", test_bytes::noise(2999999, 11), true);
    const std::string none =
        binary(m, "Content-Type: image/png; name=\"b.png\"\r\n", test_bytes::noise(3000000, 12), false);
    const std::string pdf =
        binary(m, "Content-Type: application/pdf; name=\"big.pdf\"\r\nContent-Disposition: attachment\r\n",
               test_bytes::noise(1u << 20, 13), false);
    out.emplace_back(
        "limits", finish(m, "limits", multipart("mixed", "mix", {html, small, large, preview, none, pdf})));
  }
  {
    Built m;
    const std::string inner_attachment =
        "Content-Type: application/zip; name=\"inner.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        test_bytes::base64_lines(test_bytes::noise(100000, 14));
    const std::string inner =
        "From: c@example.org\r\nSubject: Inner\r\nMIME-Version: 1.0\r\n" +
        multipart("mixed", "in", {part("Content-Type: text/plain\r\n", "Inner body"), inner_attachment});
    m.unshown += inner.size();
    const std::string nested = part("Content-Type: message/rfc822\r\n", inner);
    const std::string b = ballast(m);
    out.emplace_back(
        "nested",
        finish(m, "nested",
               multipart("mixed", "mix", {part("Content-Type: text/plain\r\n", "See inside."), nested, b})));
  }
  {
    // Signed: the signature is an attachment; an encrypted-looking part too. Text bodies in base64 and
    // quoted-printable, a text attachment in quoted-printable, one over the size asked for with the headers.
    Built m;
    const std::string long_text(1200000, 'x');
    const std::string body =
        multipart("mixed", "mix",
                  {binary(m, "Content-Type: text/plain; charset=utf-8\r\n", "Unterschrieben.\r\n", true),
                   part("Content-Type: text/plain; charset=utf-8\r\n", long_text),
                   part("Content-Type: text/plain; charset=iso-8859-1; name=\"notes.txt\"\r\n"
                        "Content-Disposition: attachment\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                        latin1_qp),
                   ballast(m)});
    const std::string signature = binary(m,
                                         "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
                                         "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n",
                                         test_bytes::noise(3000, 15), false);
    out.emplace_back(
        "signed",
        finish(m, "signed",
               "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; "
               "boundary=\"sig\"\r\n\r\n--sig\r\n" +
                   body + "\r\n--sig\r\n" + signature + "\r\n--sig--\r\n"));
  }
  {
    Built m;
    const std::string whole =
        binary(m, "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n",
               test_bytes::noise(200000, 16), false);
    out.emplace_back("encrypted", finish(m, "encrypted", whole));
  }
  return out;
}

// The bytes that crossed the account's connection so far.
std::uint64_t crossed(const std::string& account) {
  return core([](std::string id) -> asio::awaitable<std::uint64_t> {
    auto held = co_await mail::session(id);
    co_return held ? held->conn().transferred() : 0;
  }(account));
}

}  // namespace

// Each shape is read from its structure: the view equals the one made from the whole message (the sizes of
// attachments left on the server included), and the contents it does not show never cross the connection.
TEST_F(MailReadDovecot, TheReaderFetchesOnlyWhatTheViewShows) {
  for (const auto& [name, m] : shapes()) {
    SCOPED_TRACE(name);
    const std::uint32_t uid = admin_->append(m.raw);
    const std::uint64_t before = crossed(id_);
    auto lazy = core(mail::get_message(ref(uid)));
    const std::uint64_t read = crossed(id_) - before;
    ASSERT_TRUE(lazy) << lazy.error().text();
    EXPECT_LT(read, m.raw.size() - m.unshown + 16384) << "of " << m.raw.size();

    auto raw = core(mail::fetch_raw(ref(uid)));
    ASSERT_TRUE(raw);
    auto parsed = mime::parse(raw->bytes);
    ASSERT_TRUE(parsed);
    const std::string shown = json::write(*lazy);
    const std::string whole = json::write(mime::detail(ref(uid), *parsed, raw->flags));
    if (shown != whole) {
      std::size_t at = 0;
      while (at < shown.size() && at < whole.size() && shown[at] == whole[at]) ++at;
      const std::size_t from = at < 80 ? 0 : at - 80;
      ADD_FAILURE() << "the views differ at " << at << ":\n  from the structure: " << shown.substr(from, 240)
                    << "\n  from the whole message: " << whole.substr(from, 240);
    }
    EXPECT_EQ(shown, json::write(*store::read_json<model::MessageDetail>(cache::body_file(id_, box(), uid))));
  }
}
