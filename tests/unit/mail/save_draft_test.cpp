// Saving a draft on the server against a scripted server, for what a real one will not do: no APPENDUID (the
// copy found by its Message-ID, or not found at all), refusals after the APPEND, a connection lost before the
// previous copy is deleted. The commands sent are checked in order; the happy paths run against Dovecot too.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mail/save_draft.h"
#include "mail_read_fake.h"
#include "store/cache.h"
#include "store/drafts.h"

using error::Code;
using error::MailError;
using model::AttachmentSource;
using model::MessageRef;

namespace {

const MessageRef kPrevious{"acc", "Drafts", 2};

// A message with one attachment, served as the previous copy (UID 2).
const std::string kPreviousRaw =
    "From: me@example.org\r\nSubject: old\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nold text\r\n"
    "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=old.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n";

class SaveDraft : public readtest::FakeAccount {
 protected:
  void SetUp() override {
    readtest::FakeAccount::SetUp();
    cache_drafts_folder();
  }
  void cache_drafts_folder() {
    model::Folder drafts;
    drafts.path = "Drafts";
    drafts.name = "Drafts";
    drafts.special_use = model::SpecialUse::Drafts;
    cache::save_folders("acc", {drafts});
  }

  // Serves a scripted conversation: the APPEND's completion after its tag, the untagged SEARCH responses and
  // the SEARCH's completion, and (when given) the whole answer to UID STORE.
  void script(std::string append = "OK done", std::string hits = "* SEARCH\r\n",
              std::string search = "OK done", std::string store = "") {
    serve([=, this](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd.starts_with("APPEND ")) {
        appended_ = cmd;
        return tag + " " + append + "\r\n";
      }
      if (cmd.starts_with("UID SEARCH DELETED")) return {};  // no other message flagged \Deleted
      if (cmd.starts_with("UID SEARCH ")) return hits + tag + " " + search + "\r\n";
      if (cmd.starts_with("UID STORE ") && !store.empty()) return store;
      if (cmd.starts_with("UID FETCH 2 "))
        return readtest::whole(2, "\\Draft", kPreviousRaw) + tag + " OK done\r\n";
      return {};
    });
  }

  // The IMAP commands sent, the APPEND's literal left out.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& line : commands())
      for (const char* verb : {"APPEND ", "SELECT ", "UID ", "EXPUNGE", "LIST ", "STATUS "})
        if (line.starts_with(verb)) {
          out.push_back(line.starts_with("APPEND ") ? line.substr(0, line.find(" {")) : line);
          break;
        }
    return out;
  }

  // The Message-ID of the appended message, without brackets.
  std::string appended_id() const {
    std::string lower = appended_;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto start = lower.find("\r\nmessage-id: <");
    if (start == std::string::npos) return {};
    const auto from = start + 15;
    return appended_.substr(from, appended_.find('>', from) - from);
  }

  model::Draft draft() {
    model::Draft d;
    d.id = "draft-1";
    d.account_id = "acc";
    d.from = "me@example.org";
    d.to = {"you@example.org"};
    d.bcc = {"Hidden <hidden@example.org>"};
    d.subject = "Plan";
    d.html = "<p>plan</p>";
    d.server_ref = kPrevious;
    d.updated_at = 1234;
    return d;
  }

  model::OutgoingAttachment picked(const std::string& name, const std::string& bytes) {
    const auto p = scratch::root() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    auto list = drafts::pick({p.string()});
    EXPECT_EQ(list.size(), 1u);
    return list.front();
  }

  std::string appended_;
};

}  // namespace

// The server sends neither APPENDUID nor an EXISTS for the session's own APPEND (some announce it only at the
// next NOOP): the Drafts folder is selected afresh and the copy found by its Message-ID.
TEST_F(SaveDraft, WithoutAppendUidTheLargestUidOfItsMessageIdIsTheCopy) {
  script("OK done", "* SEARCH 7 12\r\n");
  auto d = draft();
  d.attachments = {picked("notes.txt", "words")};
  auto saved = run(mail::save_draft(d));
  const auto cmds = sent();
  ASSERT_TRUE(saved) << saved.error().text();

  const std::string id = appended_id();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(cmds, (std::vector<std::string>{
                      "APPEND \"Drafts\" (\\Draft \\Seen)",
                      "SELECT \"Drafts\"",
                      "UID SEARCH HEADER MESSAGE-ID \"" + id + "\"",
                      // a server without UIDPLUS may have dropped the APPEND's flags
                      "UID STORE 12 +FLAGS.SILENT (\\Draft \\Seen)",
                      "UID STORE 2 +FLAGS.SILENT (\\Deleted)",
                      "UID SEARCH DELETED",
                      "EXPUNGE",
                  }));
  EXPECT_NE(appended_.find("\r\nBcc: Hidden <hidden@example.org>\r\n"), std::string::npos);

  model::Draft expected = d;
  expected.server_ref = MessageRef{"acc", "Drafts", 12};
  expected.attachments[0].path.reset();
  expected.attachments[0].source = AttachmentSource{"acc", "Drafts", 12, 0};
  EXPECT_EQ(*saved, expected);  // same id and updatedAt, only the reference and the attachment changed
}

// The copy could not be located: the result has no reference and its attachments stay. The previous copy is
// deleted unless an attachment of the result still takes its content from it.
TEST_F(SaveDraft, CopyNotFoundKeepsThePreviousOneOnlyWhileAttachmentsNeedIt) {
  struct Case {
    const char* name;
    bool attachment_from_previous;
    std::vector<std::string> after_search;
  };
  const std::vector<Case> cases = {
      {"nothing refers to it",
       false,
       {"UID STORE 2 +FLAGS.SILENT (\\Deleted)", "UID SEARCH DELETED", "EXPUNGE"}},
      {"an attachment comes from it", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script();
    auto d = draft();
    if (c.attachment_from_previous)
      d.attachments = {{"Plan.pdf", 4, std::nullopt, AttachmentSource{"acc", "Drafts", 2, 0}}};
    auto saved = run(mail::save_draft(d));
    auto cmds = sent();
    ASSERT_TRUE(saved) << saved.error().text();
    model::Draft expected = d;
    expected.server_ref.reset();
    EXPECT_EQ(*saved, expected);
    if (c.attachment_from_previous) {
      EXPECT_NE(appended_.find("filename=Plan.pdf"), std::string::npos);
      ASSERT_GE(cmds.size(), 2u);
      EXPECT_EQ(cmds[1], "UID FETCH 2 (UID FLAGS INTERNALDATE BODY.PEEK[])");  // fetched before the APPEND
      cmds.erase(cmds.begin(), cmds.begin() + 2);
    }
    const auto search = std::find_if(cmds.begin(), cmds.end(),
                                     [](const std::string& s) { return s.starts_with("UID SEARCH "); });
    ASSERT_NE(search, cmds.end());
    EXPECT_EQ(std::vector<std::string>(search + 1, cmds.end()), c.after_search);
    server_.reset();
  }
}

TEST_F(SaveDraft, AppendUidNamingThePreviousCopyNeedsNoSearchAndDeletesNothing) {
  script("OK [APPENDUID 9 +2] stored");
  auto saved = run(mail::save_draft(draft()));
  const auto cmds = sent();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->server_ref, kPrevious);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(cmds[0].starts_with("APPEND \"Drafts\" ")) << cmds[0];
}

TEST_F(SaveDraft, LosingTheConnectionBeforeTheOldCopyGoesStillSucceeds) {
  script("OK [APPENDUID 9 5] stored", "", "OK done", "* BYE shutting down\r\n");
  auto saved = run(mail::save_draft(draft()));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->server_ref, (MessageRef{"acc", "Drafts", 5}));
}

// Every failure before or at the APPEND leaves the server as it was; after it, the previous copy stays.
TEST_F(SaveDraft, FailuresAndWhatTheyLeaveOnTheServer) {
  struct Case {
    const char* name;
    std::function<void(model::Draft&)> setup;
    MailError error;
    std::vector<std::string> cmds;
  };
  const std::vector<Case> cases = {
      {"unknown account", [](model::Draft& d) { d.account_id = "nobody"; }, MailError(Code::NoAccount), {}},
      {"no Drafts folder",
       [this](model::Draft&) {
         cache::save_folders("acc", {});
         serve([](const std::string& tag, const std::string& cmd) -> std::string {
           if (cmd.starts_with("LIST "))
             return "* LIST () \"/\" INBOX\r\n* LIST (\\Sent) \"/\" Sent\r\n* LIST () \"/\" Work\r\n" + tag +
                    " OK done\r\n";
           return {};
         });
       },
       MailError(Code::NoFolder, "drafts"),
       {"LIST \"\" \"*\"", "STATUS INBOX (UNSEEN)", "STATUS \"Sent\" (UNSEEN)", "STATUS \"Work\" (UNSEEN)"}},
      {"local file not picked",
       [this](model::Draft& d) {
         script();
         d.attachments = {{"secret.txt", 3, (scratch::root() / "secret.txt").string(), std::nullopt}};
       },
       MailError(Code::Storage, "secret.txt: not selected by the user"),
       {}},
      {"APPEND refused",
       [this](model::Draft&) { script("NO [TRYCREATE] no such mailbox"); },
       MailError(Code::NoFolder, "[TRYCREATE] no such mailbox"),
       {"APPEND \"Drafts\" (\\Draft \\Seen)"}},
      {"APPEND refused for a malformed header line (a strict server)",
       [this](model::Draft&) { script("NO Invalid header line: missing colon"); },
       MailError(Code::Unknown, "Invalid header line: missing colon"),
       {"APPEND \"Drafts\" (\\Draft \\Seen)"}},
      {"SEARCH refused after the APPEND",
       [this](model::Draft&) { script("OK done", "", "NO [LIMIT] too many"); },
       MailError(Code::TooLarge, "[LIMIT] too many"),
       {"APPEND \"Drafts\" (\\Draft \\Seen)", "SELECT \"Drafts\"", "UID SEARCH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_drafts_folder();
    auto d = draft();
    c.setup(d);
    auto saved = run(mail::save_draft(d));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error) << saved.error().text();
    std::vector<std::string> cmds = server_ ? sent() : std::vector<std::string>{};
    for (auto& cmd : cmds)  // the search's id differs from run to run
      if (cmd.starts_with("UID SEARCH ")) cmd = "UID SEARCH";
    EXPECT_EQ(cmds, c.cmds);
    server_.reset();
  }
}
