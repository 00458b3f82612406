// Sending drafts for real: the SMTP peer takes the message (delivering local recipients into Dovecot over
// LMTP), the copy goes to Dovecot's Sent folder, the answered message is marked, the server draft is deleted.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "imap/conn.h"
#include "mail/send.h"
#include "mail/session.h"
#include "smtp_rig.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/contacts.h"
#include "store/drafts.h"
#include "store/secrets.h"
#include "store/store.h"

using error::Code;

namespace {

std::string user() {
  return rig::user();
}
std::string pass() {
  return rig::pass();
}

class MailSend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlor-mail-send-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    store::ROOT.set(root_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    secrets::use_backend(secrets::secret_service());
  }
  void SetUp() override {
    if (!rig::have_smtp()) GTEST_SKIP() << "no SMTP peer: source the env file of tests/peers/start";
    secrets::use_backend({.get = [](const std::string&) -> error::Result<std::string> { return pass(); },
                          .set = {},
                          .remove = {}});
    account_.id = "send-" + store::random_hex32();
    account_.name = "Bob";
    account_.email = user();
    account_.server = rig::servers(model::Security::Tls);
    ASSERT_TRUE(accounts::save({account_}));
    token_ = "send-" + store::random_hex32();
    auto admin =
        rig::run_on_strand(imap::Conn::login(rig::env("QM_RIG_IMAP_HOST"), rig::port("QM_RIG_IMAP_TLS_PORT"),
                                             model::Security::Tls, user(), pass()));
    ASSERT_TRUE(admin) << admin.error().text();
    admin_.emplace(std::move(*admin));
  }
  void TearDown() override {
    if (admin_) rig::run_on_strand(imap::Conn::logout(std::move(*admin_)));
    // The account's session goes now, not with the process-wide table after the runtime has ended.
    rig::run_on_strand(mail::close(account_.id));
  }

  std::uint32_t append(const std::string& folder, const std::string& flags, const std::string& subject) {
    const std::string msg = "From: <a@example.org>\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
                            "@example.org>\r\n\r\nbody\r\n";
    auto uid = rig::run_on_strand(admin_->append(folder, flags, msg));
    EXPECT_TRUE(uid && *uid);
    return uid && *uid ? **uid : 0;
  }
  // The flags of each message of the folder whose subject holds `subject`.
  std::vector<std::set<std::string>> flags_of(const std::string& folder, const std::string& subject) {
    EXPECT_TRUE(rig::run_on_strand(admin_->select(folder)));
    imap::Cmd cmd("UID SEARCH SUBJECT ");
    cmd.string(subject);
    auto uids = rig::run_on_strand(admin_->search(std::move(cmd)));
    EXPECT_TRUE(uids);
    std::vector<std::set<std::string>> out;
    for (auto uid : *uids) {
      auto f = rig::run_on_strand(admin_->fetch(std::to_string(uid), "(UID FLAGS)", true));
      EXPECT_TRUE(f && f->size() == 1);
      out.push_back(f->front().flags);
    }
    return out;
  }

  model::Draft draft() {
    model::Draft d;
    d.id = "d-" + token_;
    d.account_id = account_.id;
    d.to = {"Carol <" + rig::other_user() + ">, x@example.org"};
    d.cc = {"x@example.org;"};
    d.bcc = {"Zed <Z@example.org>"};
    d.subject = token_;
    d.html = "<p>hi</p>";
    return d;
  }

  // The copies kept for the account, waiting to be filed.
  std::vector<std::filesystem::path> kept() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(root_ / "unfiled" / store::safe_name(account_.id), ec))
      out.push_back(e.path());
    return out;
  }

  model::Account account_;
  std::string token_;
  std::optional<imap::Conn> admin_;
  static inline std::filesystem::path root_;
};

}  // namespace

TEST_F(MailSend, ADraftGoesOutOnceAndEveryFollowUpHappens) {
  const std::uint32_t answered = append("INBOX", "", "orig-" + token_);
  const std::uint32_t server_draft = append("Drafts", "\\Draft \\Seen", "draft-" + token_);
  cache::FolderCache drafts_cache;
  drafts_cache.uid_validity = 1;
  drafts_cache.highest_uid = server_draft;
  model::MessageSummary s;
  s.account_id = account_.id;
  s.folder = "Drafts";
  s.uid = server_draft;
  drafts_cache.messages.push_back(s);
  cache::save_folder(account_.id, "Drafts", drafts_cache);

  const auto file = root_ / ("notes-" + token_ + ".txt");
  std::ofstream(file) << "attached words";
  auto d = draft();
  d.attachments = drafts::pick({file.string()});
  ASSERT_EQ(d.attachments.size(), 1u);
  d.reply_to_ref = model::MessageRef{account_.id, "INBOX", answered};
  d.server_ref = model::MessageRef{account_.id, "Drafts", server_draft};

  auto r = rig::run_on_strand(mail::send_draft(d));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->unfiled) << r->unfiled->text();

  const auto spooled = rig::spooled(token_);
  ASSERT_EQ(spooled.size(), 1u);
  const auto& env = spooled[0].envelope;
  EXPECT_EQ(env["mail_from"], user());
  EXPECT_EQ(env["rcpt_tos"], nlohmann::json::array({"Z@example.org", rig::other_user(), "x@example.org"}));
  EXPECT_EQ(env["delivered"], nlohmann::json::array({rig::other_user()}));
  EXPECT_EQ(spooled[0].data.find("\nBcc:"), std::string::npos);
  EXPECT_EQ(spooled[0].data.find("Zed"), std::string::npos);
  EXPECT_NE(spooled[0].data.find("notes-" + token_ + ".txt"), std::string::npos);

  auto sent = flags_of("Sent", token_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].count("\\seen"));
  auto orig = flags_of("INBOX", "orig-" + token_);
  ASSERT_EQ(orig.size(), 1u);
  EXPECT_TRUE(orig[0].count("\\answered"));
  EXPECT_TRUE(flags_of("Drafts", "draft-" + token_).empty());
  auto cached = cache::load_folder(account_.id, "Drafts");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->messages.empty());

  // The address book learns beside the send, on the blocking pool: the recipients arrive in it soon after.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end && !contacts::book().map().count("z@example.org");)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto book = contacts::book();
  EXPECT_EQ(book.map().count(rig::other_user()), 1u);
  ASSERT_EQ(book.map().count("z@example.org"), 1u);
  EXPECT_EQ(book.map().at("z@example.org").name, "Zed");
  EXPECT_EQ(book.map().count(user()), 0u);
}

// A Sent folder that the server does not have (TRYCREATE) is a refusal for good: the send succeeds, reports
// the copy as not filed and keeps nothing, so that no later filing runs into the same refusal.
TEST_F(MailSend, ACopyRefusedForGoodIsReportedAndNotKept) {
  // The cached folder list names a Sent folder that the server does not have: APPEND is refused.
  model::Folder sent;
  sent.path = "Missing-" + token_;
  sent.name = sent.path;
  sent.special_use = model::SpecialUse::Sent;
  cache::save_folders(account_.id, {sent});
  testing::internal::CaptureStderr();
  auto r = rig::run_on_strand(mail::send_draft(draft()));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rig::spooled(token_).size(), 1u);
  EXPECT_EQ(err.rfind("[mail] Kopie in \xe2\x80\x9eGesendet\xe2\x80\x9c fehlgeschlagen: NoFolder", 0), 0u)
      << err;
  ASSERT_TRUE(r->unfiled);
  EXPECT_EQ(r->unfiled->code, Code::NoFolder);
  EXPECT_FALSE(r->kept);
  EXPECT_TRUE(kept().empty());
}

// The IMAP server cannot be reached when the message has gone out: the send succeeds and says that its copy
// is not filed; the copy waits under the data root (0600) and goes to Sent, once, when the server answers.
TEST_F(MailSend, ACopyThatCannotBeFiledIsKeptAndFiledLater) {
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len);
  auto unreachable = account_;
  unreachable.server.imap_port = ntohs(a.sin_port);
  ASSERT_TRUE(accounts::save({unreachable}));

  testing::internal::CaptureStderr();
  auto r = rig::run_on_strand(mail::send_draft(draft()));
  const std::string err = testing::internal::GetCapturedStderr();
  ::close(refusing);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rig::spooled(token_).size(), 1u);
  ASSERT_TRUE(r->unfiled);
  EXPECT_EQ(r->unfiled->code, Code::Unreachable) << r->unfiled->text();
  EXPECT_EQ(err.rfind("[mail] Kopie in \xe2\x80\x9eGesendet\xe2\x80\x9c fehlgeschlagen: Unreachable", 0), 0u)
      << err;
  const auto files = kept();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(flags_of("Sent", token_).empty());

  ASSERT_TRUE(accounts::save({account_}));
  for (int i = 0; i < 2; ++i) rig::run_on_strand(mail::file_kept_copies(account_.id));
  auto sent = flags_of("Sent", token_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].count("\\seen"));
  EXPECT_TRUE(kept().empty());
}

// A kept copy that the server stored already (its APPEND went through, its answer was lost) is found in Sent
// by its Message-ID and goes without a second copy; the next copy, which Sent lacks, is filed.
TEST_F(MailSend, AKeptCopyThatSentHoldsAlreadyIsNotFiledTwice) {
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len);
  auto unreachable = account_;
  unreachable.server.imap_port = ntohs(a.sin_port);
  ASSERT_TRUE(accounts::save({unreachable}));
  testing::internal::CaptureStderr();
  auto first = rig::run_on_strand(mail::send_draft(draft()));
  auto second_draft = draft();
  second_draft.id += "-2";
  second_draft.subject += "-2";
  auto second = rig::run_on_strand(mail::send_draft(second_draft));
  (void)testing::internal::GetCapturedStderr();
  ::close(refusing);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->kept && second->kept);
  const auto files = kept();
  ASSERT_EQ(files.size(), 2u);
  // The first one reached Sent all the same.
  std::string stored;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find("Subject: " + token_ + "\r\n") != std::string::npos) stored = std::move(bytes);
  }
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(rig::run_on_strand(admin_->append("Sent", "\\Seen", stored)));

  ASSERT_TRUE(accounts::save({account_}));
  rig::run_on_strand(mail::file_kept_copies(account_.id));
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(flags_of("Sent", token_ + "-2").size(), 1u);
  EXPECT_EQ(flags_of("Sent", token_).size(), 2u);  // the subject of both holds the token: one copy each
}

TEST_F(MailSend, AFailedSendLeavesTheAnsweredMarkAndTheServerDraft) {
  const std::uint32_t answered = append("INBOX", "", "orig-" + token_);
  const std::uint32_t server_draft = append("Drafts", "\\Draft \\Seen", "draft-" + token_);
  auto d = draft();
  d.to = {"reply-550@example.org"};
  d.cc.clear();
  d.bcc.clear();
  d.reply_to_ref = model::MessageRef{account_.id, "INBOX", answered};
  d.server_ref = model::MessageRef{account_.id, "Drafts", server_draft};
  auto r = rig::run_on_strand(mail::send_draft(d));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SmtpRejected) << r.error().text();
  auto orig = flags_of("INBOX", "orig-" + token_);
  ASSERT_EQ(orig.size(), 1u);
  EXPECT_FALSE(orig[0].count("\\answered"));
  EXPECT_EQ(flags_of("Drafts", "draft-" + token_).size(), 1u);
  EXPECT_TRUE(flags_of("Sent", token_).empty());
}

TEST_F(MailSend, AttachmentTakenFromAReceivedMessageKeepsTheDraftsName) {
  const std::string raw =
      "From: <a@example.org>\r\nSubject: src-" + token_ +
      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
      "text/plain\r\n\r\n"
      "text\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=orig.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--b--\r\n";
  auto uid = rig::run_on_strand(admin_->append("INBOX", "", raw));
  ASSERT_TRUE(uid && *uid);
  auto d = draft();
  d.attachments = {model::OutgoingAttachment{"renamed.pdf", 8, std::nullopt,
                                             model::AttachmentSource{account_.id, "INBOX", **uid, 0}}};
  auto got = rig::run_on_strand(mail::attachments_for(d));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (mime::Attachment{"renamed.pdf", "application/pdf", "%PDF-1.4"}));
  d.attachments[0].source->index = 5;
  auto missing = rig::run_on_strand(mail::attachments_for(d));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error::MailError(Code::Unknown, "attachment not found"));
}
