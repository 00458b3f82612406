// The draft commands through the dispatcher against the configured server (QM_IMAP_*, any server), in the
// account's Drafts folder as the server names it; only messages with the test's own token count there: saving
// on the server (first copy, the copy replaced, a Drafts folder that is gone), opening the saved copy again,
// and discarding it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "dispatch_call.h"
#include "imap_behaviour.h"
#include "mail/attach.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "mail_session_support.h"
#include "records/json.h"
#include "shell/app.h"
#include "shell/commands/dispatch.h"
#include "store/cache.h"
#include "store/drafts.h"

namespace {

std::string call(const std::string& name, const std::string& args_json) {
  return shelltest::resolved(name, args_json);
}

// The draft of a successful reply envelope.
std::optional<model::Draft> data_of(const std::string& reply) {
  const std::string head = R"({"ok":true,"data":)";
  if (!reply.starts_with(head) || !reply.ends_with("}")) return std::nullopt;
  auto d = json::read<model::Draft>(reply.substr(head.size(), reply.size() - head.size() - 1));
  if (!d) return std::nullopt;
  return *d;
}

class ShellDrafts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = peers::find_imap();
    if (!found) {
      if (peers::required()) FAIL() << "no IMAP server although QM_REQUIRE_PEERS is set";
      GTEST_SKIP() << "no test peer: source the env file of tests/peers/start";
    }
    rig_ = *found;
    pass_ = rig_.pass;
    user_ = rig_.user;
    id_ = peers::unique_name("acct");
    mailtest::add_account(id_, rig_, user_, pass_);
    token_ = peers::unique_name("plan");
    auto folder = mailtest::run(mail::special_folder(id_, model::SpecialUse::Drafts));
    ASSERT_TRUE(folder) << folder.error().text();
    if (!*folder) GTEST_SKIP() << "the server has no Drafts folder";
    drafts_ = **folder;
  }
  void TearDown() override {
    if (!id_.empty()) mailtest::run(mail::close(id_));
  }

  model::Draft draft() {
    model::Draft d;
    d.id = peers::unique_name("draft");
    d.account_id = id_;
    d.from = user_;
    d.to = {"Carol <carol@example.org>"};
    d.bcc = {"Hidden <hidden@example.org>"};
    d.subject = token_;
    d.html = "<p>first words</p>";
    d.updated_at = 42;
    return d;
  }
  std::string save(const model::Draft& d) {
    return call("drafts_save_server", R"({"draft":)" + json::write(d) + "}");
  }

  // The UIDs of this test's messages in the Drafts folder now (the folder may be shared with other tests):
  // selected again, since a SEARCH does not report other sessions' expunges.
  std::vector<std::uint32_t> drafts_now(peers::ImapClient& admin) {
    admin.select(drafts_);
    return admin.search(drafts_, "SUBJECT " + token_);
  }

  peers::ImapServer rig_;
  std::string user_, pass_, id_, token_, drafts_;
};

}  // namespace

TEST_F(ShellDrafts, SavedTwiceTheServerHoldsOnlyTheNewCopyWithItsAttachment) {
  const auto file = mailtest::data_root() / (token_ + ".txt");
  std::ofstream(file) << "attached words";
  model::Draft d = draft();
  d.attachments = drafts::pick({file.string()});
  ASSERT_EQ(d.attachments.size(), 1u);

  auto first = data_of(save(d));
  ASSERT_TRUE(first);
  EXPECT_FALSE(std::filesystem::exists(drafts::file(d.id)));  // the local file goes once the copy is stored
  auto admin = peers::ImapClient::login(rig_, user_, pass_);
  const auto uids = admin.search(drafts_, "SUBJECT " + token_);
  ASSERT_EQ(uids.size(), 1u);
  const model::MessageRef copy1{id_, drafts_, uids[0]};
  model::Draft expected = d;
  expected.server_ref = copy1;
  expected.attachments[0].path.reset();
  expected.attachments[0].source = model::AttachmentSource{id_, drafts_, copy1.uid, 0};
  EXPECT_EQ(*first, expected);  // same id and updatedAt

  // A server that writes a session's flag changes for the others only when it leaves the mailbox shows them
  // once the account's session has ended.
  if (!peers::flags_shown_at_once(rig_)) mailtest::run(mail::close(id_));
  admin.select(drafts_);
  auto flags = admin.check("UID FETCH " + std::to_string(copy1.uid) + " (FLAGS)");
  ASSERT_EQ(flags.untagged.size(), 1u);
  EXPECT_NE(flags.untagged[0].find("\\Draft"), std::string::npos) << flags.untagged[0];
  EXPECT_NE(flags.untagged[0].find("\\Seen"), std::string::npos) << flags.untagged[0];

  // Opened again, the copy gives back its hidden recipients and its attachment.
  auto opened = data_of(call("drafts_open", R"({"message":)" + json::write(copy1) + "}"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->bcc, std::vector<std::string>{"Hidden <hidden@example.org>"});
  EXPECT_EQ(opened->server_ref, copy1);
  ASSERT_EQ(opened->attachments.size(), 1u);
  EXPECT_EQ(opened->attachments[0].filename, token_ + ".txt");

  // The second save takes the attachment from the first copy, stores the new one, then deletes the first.
  model::Draft changed = *first;
  changed.html = "<p>second words</p>";
  auto second = data_of(save(changed));
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->server_ref);
  EXPECT_NE(second->server_ref->uid, copy1.uid);
  EXPECT_EQ(drafts_now(admin), std::vector<std::uint32_t>{second->server_ref->uid});
  auto part = mailtest::run(mail::get_attachment(*second->server_ref, 0));
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_EQ(part->data, "attached words");
  EXPECT_EQ(part->filename, token_ + ".txt");

  // Discarding removes the server copy too.
  EXPECT_EQ(call("drafts_discard", R"({"draft":)" + json::write(*second) + "}"),
            R"({"ok":true,"data":true})");
  EXPECT_TRUE(drafts_now(admin).empty());
  admin.logout();
}

TEST_F(ShellDrafts, AGoneDraftsFolderFailsAndKeepsTheLocalFileAndThePreviousCopy) {
  auto admin = peers::ImapClient::login(rig_, user_, pass_);
  const std::uint32_t previous = admin.append(drafts_, peers::message("old-" + token_), "\\Draft \\Seen");
  ASSERT_NE(previous, 0u);
  // The cached folder list still names a Drafts folder that the server no longer has.
  model::Folder gone;
  gone.path = rig_.mailbox_prefix + "Gone-" + token_;
  gone.name = gone.path;
  gone.special_use = model::SpecialUse::Drafts;
  cache::save_folders(id_, {gone});

  model::Draft d = draft();
  d.server_ref = model::MessageRef{id_, drafts_, previous};
  const std::string reply = save(d);
  // The server's TRYCREATE makes it "noFolder" where the server sends the code where it belongs, first in the
  // text; a server that puts it after the command's name ("NO APPEND [TRYCREATE] failed") gets "unknown" with
  // that text.
  const bool code_first = reply.starts_with(R"({"ok":false,"error":"noFolder","detail":"[TRYCREATE] )");
  const bool code_later = reply.starts_with(R"({"ok":false,"error":"unknown","detail":")") &&
                          reply.find(" [TRYCREATE] ") != std::string::npos;
  EXPECT_TRUE(code_first || code_later) << reply;
  auto kept = store::read_json<model::Draft>(drafts::file(d.id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->subject, token_);
  EXPECT_EQ(kept->server_ref, d.server_ref);
  EXPECT_EQ(drafts_now(admin), std::vector<std::uint32_t>{previous});
  admin.logout();
}

// Local saves, the pending list and discarding need no server: a discard whose server copy cannot be deleted
// (nothing listens on the account's port) still removes the local file and succeeds, also a second time.
TEST(ShellDraftsLocal, DiscardSucceedsWithoutTheServer) {
  peers::ImapServer nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.tls_port = 1;
  const std::string id = peers::unique_name("down");
  mailtest::add_account(id, nowhere, "down@example.org", "pw");
  model::Draft d;
  d.id = peers::unique_name("draft");
  d.account_id = id;
  d.subject = "kept for later";
  d.server_ref = model::MessageRef{id, "Drafts", 5};
  const std::string arg = R"({"draft":)" + json::write(d) + "}";

  EXPECT_EQ(call("drafts_save_local", arg), "null");
  auto pending = json::read<std::vector<model::Draft>>(call("drafts_pending", "{}"));
  ASSERT_TRUE(pending);
  ASSERT_FALSE(pending->empty());
  EXPECT_EQ(pending->front().id, d.id);  // the one changed last comes first
  EXPECT_EQ(pending->front().subject, d.subject);

  EXPECT_EQ(call("drafts_discard", arg), R"({"ok":true,"data":true})");
  EXPECT_FALSE(std::filesystem::exists(drafts::file(d.id)));
  EXPECT_EQ(call("drafts_discard", arg), R"({"ok":true,"data":true})");
  mailtest::run(mail::close(id));
}
