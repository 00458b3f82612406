// The parts of sending that need no server: the recipient list, the local attachment files and their gate,
// and the failures that end a send before anything goes out.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <asio/strand.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "fake_imap.h"
#include "mail/send.h"
#include "mime/mime.h"
#include "net/runtime.h"
#include "records/text.h"
#include "store/accounts.h"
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
