// The parts of sending that need no server: the recipient list, the local attachment files and their gate,
// and the failures that end a send before anything goes out.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <asio/strand.hpp>

#include <fstream>

#include "mail/send.h"
#include "net/runtime.h"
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
