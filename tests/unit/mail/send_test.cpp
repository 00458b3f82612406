// The parts of sending that need no real server: the recipient list, the local attachment files and their
// gate, the failures that end a send before anything goes out, and what scripted servers do to the copy in
// Sent (refusals for now and for good, an APPEND stored without an answer), and the kept copies at start.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <asio/strand.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fake_imap.h"
#include "mail/send.h"
#include "mail/session.h"
#include "mime/mime.h"
#include "net/runtime.h"
#include "records/text.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/drafts.h"
#include "store/secrets.h"
#include "store_scratch.h"

using error::Code;
using error::MailError;

namespace {

// Runs a task to its end on a strand of the runtime (one thread at a time, as the program's own tasks run).
template <class T>
T run_on_strand(asio::awaitable<T> task) {
  return net::block_on(asio::make_strand(net::runtime().get_executor()), std::move(task));
}

class MailSendLocal : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    model::Account a;
    a.id = "acc";
    a.name = "Me";
    a.email = "me@example.org";
    a.server = {"127.0.0.1", 1, model::Security::Tls, "127.0.0.1", 1, model::Security::Tls};
    ASSERT_TRUE(accounts::save({a}));
    secrets::use_backend(
        {.get = [](const std::string&) -> error::Result<std::string> { return std::string("pw"); },
         .set = {},
         .remove = {}});
  }
  void TearDown() override { secrets::use_backend(secrets::secret_service()); }

  std::string file(const std::string& name, const std::string& bytes) {
    const auto p = scratch::root() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

model::OutgoingAttachment local(const std::string& name, const std::string& path) {
  return model::OutgoingAttachment{name, 0, path, std::nullopt};
}

error::Result<std::vector<mime::Attachment>> gather(std::vector<model::OutgoingAttachment> list) {
  model::Draft d;
  d.attachments = std::move(list);
  return run_on_strand(mail::attachments_for(d));
}

}  // namespace

TEST(MailRecipients, EveryPieceOfToCcBccInOrder) {
  model::Draft d;
  d.to = {"A <a@x>, b@x", ""};
  d.cc = {" ; c@x;"};
  d.bcc = {"\"Doe, J\" <j@x>"};
  EXPECT_EQ(mail::recipients(d), (std::vector<std::string>{"A <a@x>", "b@x", "c@x", "\"Doe, J\" <j@x>"}));
}

TEST_F(MailSendLocal, LocalFilesOnlyWhenPickedAndRegular) {
  const std::string picked = file("report.PDF", "%PDF");
  const std::string other = file("secret.txt", "do not send");
  ASSERT_EQ(drafts::pick({picked}).size(), 1u);

  auto got = gather({local("Bericht.pdf", picked)});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<mime::Attachment>{{"Bericht.pdf", "application/pdf", "%PDF"}}));

  // A path with a source too is read from the path.
  auto both = local("x.pdf", picked);
  both.source = model::AttachmentSource{"acc", "INBOX", 1, 0};
  got = gather({both});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)[0].data, "%PDF");

  got = gather({local("Bericht.pdf", picked), local("secret.txt", other)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MailError(Code::Storage, "secret.txt: not selected by the user"));

  // Picked, then replaced: by nothing, by a directory, by a FIFO (which must not block the read).
  std::filesystem::remove(picked);
  got = gather({local("Bericht.pdf", picked)});
  EXPECT_EQ(got.error(), MailError(Code::Storage, "Bericht.pdf: No such file or directory (os error 2)"));
  std::filesystem::create_directory(picked);
  got = gather({local("Bericht.pdf", picked)});
  EXPECT_EQ(got.error(), MailError(Code::Storage, "Bericht.pdf: not a regular file"));
  std::filesystem::remove(picked);
  ASSERT_EQ(::mkfifo(picked.c_str(), 0600), 0);
  got = gather({local("Bericht.pdf", picked)});
  EXPECT_EQ(got.error(), MailError(Code::Storage, "Bericht.pdf: not a regular file"));
}

TEST_F(MailSendLocal, AnAttachmentWithoutContentFailsInsteadOfVanishing) {
  auto got = gather({model::OutgoingAttachment{"lost.pdf", 10, std::nullopt, std::nullopt}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MailError(Code::Storage, "lost.pdf: the attachment has no content"));
}

TEST_F(MailSendLocal, FailuresBeforeAnythingGoesOut) {
  model::Draft d;
  d.account_id = "acc";
  d.to = {" , ;", "  "};
  d.cc = {";"};
  d.attachments = {local("never-read.txt", "/nonexistent/never-read.txt")};
  auto r = run_on_strand(mail::send_draft(d));
  EXPECT_EQ(r.error(), MailError(Code::SmtpRejected, "no recipients"));  // before the attachment is looked at

  d.to = {"a@example.org"};
  r = run_on_strand(mail::send_draft(d));
  EXPECT_EQ(r.error(), MailError(Code::Storage, "never-read.txt: not selected by the user"));

  d.attachments.clear();
  d.to = {"Name <>"};
  r = run_on_strand(mail::send_draft(d));
  EXPECT_EQ(r.error(), MailError(Code::SmtpRejected, ": missing domain or user"));

  d.account_id = "nobody";
  r = run_on_strand(mail::send_draft(d));
  EXPECT_EQ(r.error(), MailError(Code::NoAccount));
}

// Every send of one draft carries the same Message-ID, whatever the builder drew; another draft another one.
// The id's domain and the rest of the message stay as built.
TEST_F(MailSendLocal, EverySendOfADraftCarriesTheSameMessageId) {
  model::Draft d;
  d.id = "d-1";
  d.to = {"a@example.org"};
  d.subject = "s";
  d.html = "<p>Message-Id: &lt;body@example.org&gt;</p>";
  const model::Identity me{"Me", "me@example.org"};
  auto first = mime::build(d, me, {}, false);
  auto second = mime::build(d, me, {}, false);
  ASSERT_TRUE(first && second);
  auto id_of = [](const std::string& bytes) {
    auto parsed = mime::parse(bytes);
    return parsed ? parsed->message_id().value_or("") : std::string();
  };
  ASSERT_NE(id_of(*first), id_of(*second));
  const std::string a = mail::with_draft_message_id(*first, "d-1");
  const std::string b = mail::with_draft_message_id(*second, "d-1");
  EXPECT_EQ(id_of(a), id_of(b));
  EXPECT_TRUE(id_of(a).ends_with("@example.org")) << id_of(a);
  EXPECT_NE(id_of(mail::with_draft_message_id(*first, "d-2")), id_of(a));
  EXPECT_EQ(a.size(), first->size());
  EXPECT_EQ(a.substr(a.find("\r\n\r\n")), first->substr(first->find("\r\n\r\n")));
  EXPECT_EQ(mail::with_draft_message_id(*first, ""), *first);
}

// A server that takes the whole message and then drops the connection before its reply: the send fails
// with the step that says the message may have gone, no copy is filed, and sending the draft again gives
// the recipient's systems the same Message-ID.
TEST_F(MailSendLocal, ACutAfterTheFinalDotMayHaveSentAndAResendKeepsTheMessageId) {
  fake::use_test_trust();
  std::vector<std::string> ids;
  std::mutex m;
  fake::Server smtp(
      [&](fake::Peer& p) {
        p.send("220 fake.test\r\n");
        p.line();
        p.send("250-fake.test\r\n250 AUTH PLAIN\r\n");
        p.line();
        p.send("235 ok\r\n");
        for (const char* answer : {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
          p.line();
          p.send(answer);
        }
        for (std::string l = p.line(); !l.empty() && l != ".\r\n"; l = p.line())
          if (text::ascii_lower(l.substr(0, 11)) == "message-id:") {
            std::lock_guard lock(m);
            ids.push_back(l);
          }
        p.close();  // taken, and no reply
      },
      "server", 2);
  auto accounts = accounts::list();
  accounts[0].server.smtp_port = smtp.port();
  ASSERT_TRUE(accounts::save(accounts));
  model::Draft d;
  d.id = "d-cut";
  d.account_id = "acc";
  d.to = {"a@example.org"};
  d.subject = "s";
  d.html = "<p>hi</p>";
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    auto r = run_on_strand(mail::send_draft(d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Unreachable) << r.error().text();
    EXPECT_EQ(r.error().detail.value_or("").rfind("no reply to the end of DATA: ", 0), 0u)
        << r.error().text();
  }
  smtp.join();
  // No attempt at a copy in Sent: the IMAP server (port 1) was never asked, nothing was kept.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(scratch::root() / "unfiled"));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
}

namespace {

// An SMTP server that takes every message it is given (one per connection).
fake::Server smtp_taking(int connections) {
  return fake::Server(
      [](fake::Peer& p) {
        p.send("220 fake.test\r\n");
        p.line();
        p.send("250-fake.test\r\n250 AUTH PLAIN\r\n");
        p.line();
        p.send("235 ok\r\n");
        for (const char* answer : {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
          p.line();
          p.send(answer);
        }
        for (std::string l = p.line(); !l.empty() && l != ".\r\n"; l = p.line()) {
        }
        p.send("250 queued\r\n");
        if (!p.line().empty()) p.send("221 bye\r\n");
      },
      "server", connections);
}

// A Sent folder on a scripted IMAP server: APPEND is answered as `appends` says, one answer per APPEND in
// order ("OK", a refusal such as "NO [OVERQUOTA] full", or "CUT": stored, then the connection closed
// without an answer); SEARCH HEADER MESSAGE-ID finds what it stored.
struct SentBox {
  std::mutex m;
  std::vector<std::string> appends;  // answers still to give
  std::vector<std::string> stored;   // the messages it holds, in order
  std::vector<std::string> commands;
};

struct Cut {};

fake::Server sent_box(SentBox& box, int connections) {
  return fake::Server(
      [&box](fake::Peer& p) {
        p.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        try {
          fake::serve(p, [&box](const std::string& tag, const std::string& cmd) -> std::string {
            std::lock_guard l(box.m);
            box.commands.push_back(cmd.substr(0, cmd.find_first_of(" \r")));
            if (cmd.rfind("SELECT ", 0) == 0)
              return "* " + std::to_string(box.stored.size()) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" +
                     tag + " OK [READ-WRITE] done\r\n";
            if (cmd.rfind("UID SEARCH HEADER MESSAGE-ID \"", 0) == 0) {
              const std::size_t from = cmd.find('"') + 1;
              const std::string id = cmd.substr(from, cmd.rfind('"') - from);
              std::string hits = "* SEARCH";
              for (std::size_t i = 0; i < box.stored.size(); ++i)
                if (box.stored[i].find(id) != std::string::npos) hits += " " + std::to_string(i + 1);
              return hits + "\r\n" + tag + " OK done\r\n";
            }
            if (cmd.rfind("APPEND ", 0) == 0) {
              const std::string answer = box.appends.empty() ? "NO unexpected" : box.appends.front();
              if (!box.appends.empty()) box.appends.erase(box.appends.begin());
              const std::size_t body = cmd.find("}\r\n");
              const std::string message = cmd.substr(body + 3, cmd.size() - body - 5);
              if (answer == "OK" || answer == "CUT") box.stored.push_back(message);
              if (answer == "CUT") throw Cut{};
              return tag + " " + answer + "\r\n";
            }
            if (cmd.rfind("LOGOUT", 0) == 0) return "* BYE bye\r\n" + tag + " OK done\r\n";
            return tag + " OK done\r\n";
          });
        } catch (const Cut&) {
          p.close();
        }
      },
      "server", connections);
}

class MailSendCopy : public MailSendLocal {
 protected:
  void SetUp() override {
    MailSendLocal::SetUp();
    fake::use_test_trust();
    model::Folder sent;
    sent.path = sent.name = "Sent";
    sent.special_use = model::SpecialUse::Sent;
    cache::save_folders("acc", {sent});
  }
  void TearDown() override {
    run_on_strand(mail::close("acc"));
    MailSendLocal::TearDown();
  }
  void servers(std::uint16_t imap, std::uint16_t smtp) {
    auto list = accounts::list();
    list[0].server.imap_port = imap;
    list[0].server.smtp_port = smtp;
    ASSERT_TRUE(accounts::save(list));
  }
  model::Draft draft(const std::string& id) {
    model::Draft d;
    d.id = id;
    d.account_id = "acc";
    d.to = {"a@example.org"};
    d.subject = id;
    d.html = "<p>hi</p>";
    return d;
  }
  std::size_t kept() {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(scratch::root() / "unfiled" / "acc", ec), end;
         !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }
};

}  // namespace

// A copy that the server does not take for now (a full mailbox, a limit, a server busy or broken for the
// moment) is kept through every filing that meets the same answer, and filed once the server takes it. A
// refusal for good (too big, no permission, no such folder, no code at all) keeps nothing, and the outcome
// says that the copy is not kept.
TEST_F(MailSendCopy, ATemporaryRefusalKeepsTheCopyUntilFiledAFinalOneSaysItIsNotKept) {
  struct Case {
    std::string refusal;
    bool later;
  } cases[] = {{"NO [OVERQUOTA] Quota exceeded (mailbox for user is full)", true},
               {"NO [LIMIT] Too many messages", true},
               {"NO [INUSE] Mailbox in use", true},
               {"NO [SERVERBUG] Internal error occurred", true},
               {"NO [UNAVAILABLE] Backend down", true},
               {"NO [TOOBIG] Message too large", false},
               {"NO [NOPERM] Not allowed", false},
               {"NO [TRYCREATE] Mailbox doesn't exist: Sent", false},
               {"NO Refused", false}};
  auto smtp = smtp_taking(static_cast<int>(std::size(cases)));
  int n = 0;
  for (const auto& c : cases) {
    SentBox box;
    box.appends = {c.refusal, c.refusal, "OK"};
    auto imap = sent_box(box, 1);
    servers(imap.port(), smtp.port());
    const auto d = draft("d-" + std::to_string(n++));
    testing::internal::CaptureStderr();
    auto r = run_on_strand(mail::send_draft(d));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->unfiled) << c.refusal;
    EXPECT_EQ(r->unfiled->detail, c.refusal.substr(3)) << c.refusal;
    EXPECT_EQ(r->kept, c.later) << c.refusal;
    EXPECT_EQ(err.rfind("[mail] Kopie in \xe2\x80\x9eGesendet\xe2\x80\x9c fehlgeschlagen: ", 0), 0u) << err;
    EXPECT_EQ(kept(), c.later ? 1u : 0u) << c.refusal;
    if (c.later) {
      run_on_strand(mail::file_kept_copies("acc"));  // the same refusal: still kept
      EXPECT_EQ(kept(), 1u) << c.refusal;
      run_on_strand(mail::file_kept_copies("acc"));  // taken
      EXPECT_EQ(kept(), 0u) << c.refusal;
    }
    run_on_strand(mail::close("acc"));
    imap.join();
    std::lock_guard l(box.m);
    EXPECT_EQ(box.stored.size(), c.later ? 1u : 0u) << c.refusal;
    EXPECT_EQ(std::count(box.commands.begin(), box.commands.end(), "APPEND"), c.later ? 3 : 1) << c.refusal;
  }
}

// The server stores the copy and the connection ends before its answer: the send keeps the copy, as its
// outcome is unknown. The next filing finds its Message-ID in Sent and drops it without a second APPEND; a
// kept copy that Sent does not hold is appended, once.
TEST_F(MailSendCopy, ACopyStoredWithoutAnAnswerIsNotFiledTwice) {
  auto smtp = smtp_taking(2);
  SentBox box;
  box.appends = {"CUT", "NO [OVERQUOTA] full", "OK"};
  auto imap = sent_box(box, 2);
  servers(imap.port(), smtp.port());
  testing::internal::CaptureStderr();
  auto cut = run_on_strand(mail::send_draft(draft("d-cut")));
  auto full = run_on_strand(mail::send_draft(draft("d-full")));  // on a new connection
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cut && full);
  EXPECT_TRUE(cut->unfiled && cut->kept);
  EXPECT_EQ(cut->unfiled->code, Code::Unreachable) << cut->unfiled->text();
  EXPECT_TRUE(full->unfiled && full->kept);
  EXPECT_EQ(kept(), 2u);

  run_on_strand(mail::file_kept_copies("acc"));
  EXPECT_EQ(kept(), 0u);
  run_on_strand(mail::close("acc"));
  imap.join();
  std::lock_guard l(box.m);
  ASSERT_EQ(box.stored.size(), 2u);
  EXPECT_NE(box.stored[0].find("Subject: d-cut"), std::string::npos);
  EXPECT_NE(box.stored[1].find("Subject: d-full"), std::string::npos);
  EXPECT_EQ(std::count(box.commands.begin(), box.commands.end(), "APPEND"), 3);
}

// Kept copies of accounts that are no longer stored go at start; those of stored accounts stay, and nothing
// goes while the account list cannot be read.
TEST_F(MailSendLocal, KeptCopiesOfAccountsThatAreGoneDoNotSurviveAStart) {
  const auto unfiled = scratch::root() / "unfiled";
  auto keep = [&](const std::string& account) {
    const auto dir = unfiled / store::safe_name(account);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "0000000000001-00.eml", std::ios::binary) << "Subject: x\r\n\r\nsent\r\n";
  };
  for (const char* account : {"acc", "gone", "removed-meanwhile"}) keep(account);

  std::ofstream(accounts::path(), std::ios::binary | std::ios::trunc) << "[{\"id\": \"acc\", ";  // broken
  mail::drop_orphaned_copies();
  EXPECT_TRUE(std::filesystem::exists(unfiled / "gone"));

  auto list = accounts::list();
  ASSERT_TRUE(list.empty());
  model::Account a;
  a.id = "acc";
  ASSERT_TRUE(accounts::save({a}));
  mail::drop_orphaned_copies();
  EXPECT_TRUE(std::filesystem::exists(unfiled / "acc" / "0000000000001-00.eml"));
  EXPECT_FALSE(std::filesystem::exists(unfiled / "gone"));
  EXPECT_FALSE(std::filesystem::exists(unfiled / "removed-meanwhile"));

  std::filesystem::remove(accounts::path());  // no accounts at all
  mail::drop_orphaned_copies();
  EXPECT_FALSE(std::filesystem::exists(unfiled / "acc"));
}
