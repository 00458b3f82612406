// Reading messages and their attachments against a scripted server: what is fetched, when \Seen is stored,
// the body cache, attachments opened or saved, and a received message opened as a draft.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "mail/attach.h"
#include "mail/read.h"
#include "mail/risky_extensions.h"
#include "mail_read_fake.h"
#include "mime/mime.h"
#include "records/json.h"
#include "scoped_env.h"
#include "store/cache.h"
#include "store/files.h"
#include "store/store.h"

using error::Code;
using error::MailError;
using readtest::whole;

std::string whole_record(const std::string& raw) {
  return whole(7, "", raw);
}

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QUENLOR_FIXTURES) / "mime" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const model::MessageRef kRef{"acc", "INBOX", 7};

void cache_summary(std::uint32_t uid, bool seen, bool flagged) {
  cache::FolderCache record;
  record.uid_validity = 5;
  record.highest_uid = uid;
  model::MessageSummary s;
  s.account_id = "acc";
  s.folder = "INBOX";
  s.uid = uid;
  s.seen = seen;
  s.flagged = flagged;
  record.messages = {s};
  record.total = 1;
  cache::save_folder("acc", "INBOX", record);
}

class MailRead : public readtest::FakeAccount {
 protected:
  // Serves the fixture as UID 7 with the given flags; counts the whole-message fetches.
  void serve_message(std::string raw, std::string flags = "") {
    serve([this, raw, flags](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd == "UID FETCH 7 (UID FLAGS INTERNALDATE BODY.PEEK[])\r\n") {
        ++fetches_;
        return whole(7, flags, raw) + tag + " OK done\r\n";
      }
      // A record without a structure: the message is then read, and an attachment saved, through the whole
      // message.
      if (cmd == "UID FETCH 7 (UID BODYSTRUCTURE)\r\n") return "* 1 FETCH (UID 7)\r\n" + tag + " OK done\r\n";
      if (cmd == "UID FETCH 7 (UID FLAGS BODYSTRUCTURE)\r\n")
        return "* 1 FETCH (UID 7 FLAGS (" + flags + "))\r\n" + tag + " OK done\r\n";
      return {};
    });
  }
  std::atomic<int> fetches_{0};
};

}  // namespace

TEST_F(MailRead, FirstOpenFetchesCachesAndMarksSeenOnceThenNothing) {
  cache_summary(7, false, true);
  serve_message(fixture("inline_attachment.eml"));

  auto first = run(mail::get_message(kRef));
  ASSERT_TRUE(first) << first.error().text();
  // The reply is the fixture's reader view; "flagged" comes from the cached summary.
  auto golden = json::read<model::MessageDetail>(fixture("inline_attachment.json"));
  ASSERT_TRUE(golden);
  EXPECT_EQ(*first, *golden);
  EXPECT_EQ(json::write(*first), json::write(*golden));

  // The body cache holds the view as made (flags of the FETCH: none).
  auto stored = store::read_json<model::MessageDetail>(cache::body_file("acc", "INBOX", 7));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->flagged);
  EXPECT_TRUE(cache::load_folder("acc", "INBOX")->messages[0].seen);

  // Opened again: the body cache answers and the summary shows it read, so the server hears nothing.
  auto second = run(mail::get_message(kRef));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(commands(), (std::vector<std::string>{"SELECT INBOX", "UID FETCH 7 (UID FLAGS BODYSTRUCTURE)",
                                                  "UID FETCH 7 (UID FLAGS INTERNALDATE BODY.PEEK[])",
                                                  "UID STORE 7 +FLAGS.SILENT (\\Seen)"}));
}

TEST_F(MailRead, WithoutAFolderCacheEveryOpenStoresSeen) {
  serve_message(fixture("plain.eml"), "\\Flagged \\Draft");
  auto first = run(mail::get_message(kRef));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->flagged);  // from the server's flags when no summary says otherwise
  EXPECT_TRUE(first->draft);
  EXPECT_FALSE(first->html);
  auto second = run(mail::get_message(kRef));
  ASSERT_TRUE(second);
  EXPECT_EQ(fetches_, 1);
  EXPECT_FALSE(std::filesystem::exists(cache::folder_file("acc", "INBOX")));
  EXPECT_EQ(commands(), (std::vector<std::string>{"SELECT INBOX", "UID FETCH 7 (UID FLAGS BODYSTRUCTURE)",
                                                  "UID FETCH 7 (UID FLAGS INTERNALDATE BODY.PEEK[])",
                                                  "UID STORE 7 +FLAGS.SILENT (\\Seen)",
                                                  "UID STORE 7 +FLAGS.SILENT (\\Seen)"}));
}

TEST_F(MailRead, FailuresOfFetchAndParse) {
  // The server has no item for the UID, not even after a NOOP, then sends a body that is no message, then
  // refuses the STORE. It tells no structure: the message is read whole.
  int outlines = 0, round = 0;
  serve([&](const std::string& tag, const std::string& cmd) -> std::string {
    if (cmd.starts_with("UID FETCH 7 (UID FLAGS BODYSTRUCTURE)")) {
      if (++outlines <= 2) return "* 3 FETCH (UID 8 FLAGS ())\r\n" + tag + " OK done\r\n";
      return "* 1 FETCH (UID 7 FLAGS ())\r\n" + tag + " OK done\r\n";
    }
    if (cmd.starts_with("UID FETCH 7 ")) {
      ++round;
      if (round <= 2) return "* 3 FETCH (UID 8 FLAGS ())\r\n" + tag + " OK done\r\n";
      if (round == 3) return "* 1 FETCH (UID 7 FLAGS () BODY[] NIL)\r\n" + tag + " OK done\r\n";
      return whole(7, "", fixture("plain.eml")) + tag + " OK done\r\n";
    }
    if (cmd.starts_with("UID STORE")) return tag + " NO [CANNOT] read-only\r\n";
    return {};
  });
  auto gone = run(mail::get_message(kRef));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), MailError(Code::Unknown, "message not found"));
  EXPECT_FALSE(std::filesystem::exists(cache::body_file("acc", "INBOX", 7)));

  auto broken = run(mail::get_message(kRef));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), MailError(Code::Unknown, "message not readable"));
  EXPECT_FALSE(std::filesystem::exists(cache::body_file("acc", "INBOX", 7)));

  auto unmarked = run(mail::get_message(kRef));  // a refused STORE does not fail the reading
  ASSERT_TRUE(unmarked) << unmarked.error().text();
  EXPECT_TRUE(std::filesystem::exists(cache::body_file("acc", "INBOX", 7)));
  (void)commands();
}

TEST_F(MailRead, UnknownAccountAndMissingFolder) {
  serve([](const std::string& tag, const std::string& cmd) -> std::string {
    if (cmd.starts_with("SELECT")) return tag + " NO [NONEXISTENT] no such mailbox\r\n";
    return {};
  });
  auto none = run(mail::get_message({"nobody", "INBOX", 1}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::NoAccount);
  auto nofolder = run(mail::fetch_raw({"acc", "Gone", 1}));
  ASSERT_FALSE(nofolder);
  EXPECT_EQ(nofolder.error().code, Code::NoFolder);
  (void)commands();
}

// ---- the view from the message's structure ----

namespace {

// A message of a text body and a PDF, its BODYSTRUCTURE, and a server that answers any "BODY.PEEK[...]"
// items from its sections.
struct Sectioned {
  std::string header =
      "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Parts\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  std::string text_mime = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  std::string text = "Hallo";
  std::string pdf_mime =
      "Content-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  std::string pdf;

  Sectioned() {
    for (int i = 0; i < 10; ++i) pdf += std::string(76, 'Q') + "\r\n";
    pdf += "QUFB";  // 10 lines of 57 bytes and 3 more
  }
  std::string raw() const {
    return header + "--b\r\n" + text_mime + text + "\r\n--b\r\n" + pdf_mime + pdf + "\r\n--b--\r\n";
  }
  // `claim`: the PDF's size as the structure gives it, when not its real one.
  std::string structure(std::optional<std::uint64_t> claim = std::nullopt) const {
    return "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 5 1 NIL NIL NIL NIL)"
           "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" " +
           std::to_string(claim.value_or(pdf.size())) +
           " NIL NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL)";
  }
  // The FETCH record answering the command's BODY.PEEK items; `omit` leaves that section out.
  std::string answer(const std::string& cmd, const std::string& omit = "") const {
    const std::map<std::string, std::string> sections = {
        {"HEADER", header}, {"1.MIME", text_mime}, {"1", text}, {"2.MIME", pdf_mime}, {"2", pdf}};
    std::string out = "* 1 FETCH (UID 7";
    static const std::regex item(R"(BODY\.PEEK\[([^\]]*)\](?:<(\d+)\.(\d+)>)?)");
    for (std::sregex_iterator it(cmd.begin(), cmd.end(), item), end; it != end; ++it) {
      const std::string section = (*it)[1];
      if (section == omit || !sections.count(section)) continue;
      std::string bytes = sections.at(section);
      std::string key = "BODY[" + section + "]";
      if ((*it)[2].matched) {
        const std::uint64_t from = std::stoull((*it)[2]);
        bytes = from < bytes.size() ? bytes.substr(from, std::stoul((*it)[3])) : "";
        key += "<" + std::string((*it)[2]) + ">";
      }
      out += " " + key + " {" + std::to_string(bytes.size()) + "}\r\n" + bytes;
    }
    return out + ")\r\n";
  }
};

}  // namespace

// The view is made from the structure, the parts' headers and the text body: the PDF's contents are never
// asked for, only its first and last bytes for its size, and the view is the one of the whole message.
TEST_F(MailRead, TheViewIsMadeFromTheStructureWithoutTheAttachment) {
  const Sectioned m;
  serve([&](const std::string& tag, const std::string& cmd) -> std::string {
    if (cmd == "UID FETCH 7 (UID FLAGS BODYSTRUCTURE)\r\n")
      return "* 1 FETCH (UID 7 FLAGS () BODYSTRUCTURE " + m.structure() + ")\r\n" + tag + " OK done\r\n";
    if (cmd.starts_with("UID FETCH 7 (UID FLAGS BODY.PEEK[")) return m.answer(cmd) + tag + " OK done\r\n";
    return {};
  });
  auto view = run(mail::get_message(kRef));
  ASSERT_TRUE(view) << view.error().text();
  auto whole = mime::parse(m.raw());
  ASSERT_TRUE(whole);
  EXPECT_EQ(json::write(*view), json::write(mime::detail(kRef, *whole, {})));
  ASSERT_EQ(view->attachments.size(), 1u);
  EXPECT_EQ(view->attachments[0].size, 573u);
  for (const auto& c : commands()) {
    EXPECT_EQ(c.find("BODY.PEEK[]"), std::string::npos) << c;
    EXPECT_EQ(c.find("BODY.PEEK[2] "), std::string::npos) << c;
    EXPECT_EQ(c.find("BODY.PEEK[2])"), std::string::npos) << c;
  }
}

// A structure that lies about an attachment's size: the size shown is the one its bytes give, whether the
// claim is far too large (2^32, 10^18), a little too large or too small.
TEST_F(MailRead, AnAttachmentsSizeComesFromItsBytesNotFromTheStructure) {
  const Sectioned m;
  for (const std::uint64_t claim : {std::uint64_t{1} << 32, std::uint64_t{1000000000000000000},
                                    std::uint64_t{900}, std::uint64_t{700}, std::uint64_t{200}}) {
    SCOPED_TRACE(claim);
    serve([&](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd == "UID FETCH 7 (UID FLAGS BODYSTRUCTURE)\r\n")
        return "* 1 FETCH (UID 7 FLAGS () BODYSTRUCTURE " + m.structure(claim) + ")\r\n" + tag +
               " OK done\r\n";
      if (cmd.starts_with("UID FETCH 7 (UID FLAGS BODY.PEEK[") ||
          cmd.starts_with("UID FETCH 7 (UID BODY.PEEK["))
        return m.answer(cmd) + tag + " OK done\r\n";
      return {};
    });
    auto view = run(mail::get_message(kRef));
    ASSERT_TRUE(view) << view.error().text();
    ASSERT_EQ(view->attachments.size(), 1u);
    EXPECT_EQ(view->attachments[0].size, 573u);
    (void)commands();
    std::filesystem::remove(cache::body_file("acc", "INBOX", 7));
    mail::slot("acc")->conn.reset();
    server_.reset();
  }
}

// Whatever keeps the view from being made from the structure reads the message whole, as the same view.
TEST_F(MailRead, AStructureThatCannotServeReadsTheWholeMessage) {
  const Sectioned m;
  struct Case {
    const char* what;
    std::string structure;  // the record's BODYSTRUCTURE item, empty for none
    bool refused = false;   // the server refuses the headers' FETCH
    std::string omitted;    // a section the server leaves out
  } cases[] = {
      {"no structure", "", false, ""},
      {"NIL", "BODYSTRUCTURE NIL", false, ""},
      {"an empty list", "BODYSTRUCTURE ()", false, ""},
      {"a multipart without its boundary",
       "BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1) \"MIXED\" NIL NIL NIL NIL)", false, ""},
      {"one part where the headers say multipart",
       "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1)", false, ""},
      {"a refused FETCH", "BODYSTRUCTURE " + m.structure(), true, ""},
      {"the text left out", "BODYSTRUCTURE " + m.structure(), false, "1"},
      {"a header left out", "BODYSTRUCTURE " + m.structure(), false, "2.MIME"},
  };
  auto whole = mime::parse(m.raw());
  ASSERT_TRUE(whole);
  const std::string expected = json::write(mime::detail(kRef, *whole, {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fetches = 0;
    serve([&](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd == "UID FETCH 7 (UID FLAGS BODYSTRUCTURE)\r\n")
        return "* 1 FETCH (UID 7 FLAGS ()" + (c.structure.empty() ? "" : " " + c.structure) + ")\r\n" + tag +
               " OK done\r\n";
      if (cmd == "UID FETCH 7 (UID FLAGS INTERNALDATE BODY.PEEK[])\r\n") {
        ++fetches;
        return whole_record(m.raw()) + tag + " OK done\r\n";
      }
      if (cmd.starts_with("UID FETCH 7 (UID FLAGS BODY.PEEK[")) {
        if (c.refused) return tag + " NO [SERVERBUG] cannot\r\n";
        return m.answer(cmd, c.omitted) + tag + " OK done\r\n";
      }
      return {};
    });
    auto view = run(mail::get_message(kRef));
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(json::write(*view), expected);
    EXPECT_EQ(fetches, 1);
    (void)commands();
    std::filesystem::remove(cache::body_file("acc", "INBOX", 7));
    mail::slot("acc")->conn.reset();
    server_.reset();
  }
}

// ---- attachments ----

namespace {

struct Desk {
  std::vector<std::filesystem::path> opened;
  std::vector<mime::Attachment> offered;
  std::optional<std::string> open_failure;
  error::Result<bool> save_result = false;

  mail::Opener opener() {
    return [this](std::filesystem::path file) -> asio::awaitable<std::optional<std::string>> {
      opened.push_back(file);
      co_return open_failure;
    };
  }
  mail::SaveDialog dialog() {
    return [this](mime::Attachment a) -> asio::awaitable<error::Result<bool>> {
      offered.push_back(std::move(a));
      co_return save_result;
    };
  }
  // The save dialog of "mail_save_attachment": what it offered, and the file chosen filled when saving.
  std::vector<std::string> offered_names;
  std::optional<std::string> chosen;
  mail::SaveAs save_as() {
    return [this](std::string name, mail::FillFile fill) -> asio::awaitable<error::Result<bool>> {
      offered_names.push_back(std::move(name));
      if (!chosen) co_return false;
      auto filled = co_await fill(*chosen);
      if (!filled) co_return std::move(filled).error();
      co_return true;
    };
  }
};

class MailAttach : public MailRead {
 protected:
  void SetUp() override {
    MailRead::SetUp();
    tmp_ = dir() / "tmp";
    std::filesystem::create_directories(tmp_);
    tmpdir_.emplace("TMPDIR", tmp_.string());
    serve_message(fixture("inline_attachment.eml"));
  }
  void TearDown() override {
    tmpdir_.reset();
    MailRead::TearDown();
  }
  error::Result<bool> open(std::uint64_t n) {
    return run(mail::open_attachment(kRef, n, desk_.opener(), desk_.dialog()));
  }

  std::filesystem::path tmp_;
  std::optional<ScopedEnv> tmpdir_;
  Desk desk_;
};

}  // namespace

TEST_F(MailAttach, HarmlessAttachmentIsWrittenToAPrivateDirectoryAndOpened) {
  auto r = open(2);  // "Report 2024.pdf"
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  ASSERT_EQ(desk_.opened.size(), 1u);
  EXPECT_TRUE(desk_.offered.empty());
  const auto file = desk_.opened[0];
  EXPECT_EQ(file.filename(), "Report 2024.pdf");
  EXPECT_EQ(file.parent_path().parent_path(), tmp_);
  EXPECT_TRUE(
      std::regex_match(file.parent_path().filename().string(), std::regex("quenlor-mail-[0-9a-f]{32}")));
  EXPECT_EQ(scratch::mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(scratch::read_raw(file).substr(0, 8), "%PDF-1.4");

  // An inline image the reader did not list is still there by its number; each opening gets a fresh
  // directory.
  ASSERT_TRUE(open(0));
  ASSERT_EQ(desk_.opened.size(), 2u);
  EXPECT_EQ(desk_.opened[1].filename(), "photo.jpg");
  EXPECT_NE(desk_.opened[1].parent_path(), file.parent_path());
  // Opening attachments never marks the message read.
  for (const auto& c : commands()) EXPECT_FALSE(c.starts_with("UID STORE")) << c;
}

TEST_F(MailAttach, RiskyAttachmentGoesToTheSaveDialogNeverToTheOpener) {
  desk_.save_result = true;
  auto saved = open(3);  // "übersicht.svg"
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  desk_.save_result = false;  // cancelled
  auto cancelled = open(3);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  desk_.save_result = MailError(Code::Storage, "Permission denied");
  auto failed = open(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), MailError(Code::Storage, "Permission denied"));

  EXPECT_TRUE(desk_.opened.empty());
  ASSERT_EQ(desk_.offered.size(), 3u);
  EXPECT_EQ(desk_.offered[0].filename, "übersicht.svg");
  EXPECT_EQ(desk_.offered[0].content_type, "image/svg+xml");
  EXPECT_EQ(desk_.offered[0].data, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));  // nothing was written for the opener
  (void)commands();
}

TEST_F(MailAttach, OpenerFailureIndexBeyondTheLastAndSaving) {
  desk_.open_failure = "no application for this type";
  auto unopened = open(1);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), MailError(Code::Unknown, "no application for this type"));

  auto beyond = open(4);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), MailError(Code::Unknown, "attachment not found"));

  desk_.chosen = (tmp_ / "saved.txt").string();
  auto saved = run(mail::save_attachment(kRef, 1, desk_.save_as()));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(*saved);
  ASSERT_EQ(desk_.offered_names.size(), 1u);
  EXPECT_EQ(desk_.offered_names[0], "notes.txt");  // a harmless one is offered too when saving
  EXPECT_FALSE(scratch::read_raw(tmp_ / "saved.txt").empty());
  auto missing = run(mail::save_attachment(kRef, 9, desk_.save_as()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), MailError(Code::Unknown, "attachment not found"));
  (void)commands();
}

// A save takes only the contents of the UID and section asked for, in whatever form IMAP allows, and only
// when they came whole: otherwise a clear error, and the file chosen keeps what it held.
TEST_F(MailRead, SavingTakesOnlyTheWholePartAskedFor) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>((i * 7919) % 251);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  const std::string enc = b64;  // one line, as base64 may be
  g_free(b64);
  std::string damaged = enc;
  for (std::size_t i = 100; i < 400; i += 3) damaged[i] = '*';
  const std::string structure =
      "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 4 1 NIL NIL NIL NIL)(\"application\" "
      "\"octet-stream\" (\"name\" \"a.bin\") NIL NIL \"base64\" " +
      std::to_string(enc.size()) +
      " NIL (\"attachment\" (\"filename\" \"a.bin\")) NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL";
  const std::string header = "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  const std::string text_mime = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string att_mime =
      "Content-Type: application/octet-stream; name=a.bin\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=a.bin\r\n\r\n";
  auto literal = [](const std::string& bytes) {
    return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
  };
  auto item = [&](std::uint32_t uid, const std::string& value) {
    return "* 1 FETCH (UID " + std::to_string(uid) + " BODY[2] " + value + ")\r\n";
  };
  struct Case {
    const char* name;
    std::string answer;  // to the part's FETCH, tag line added
    std::optional<error::Code> failure;
  };
  const std::vector<Case> cases{
      {"whole", item(7, literal(enc)), std::nullopt},
      {"quoted string", item(7, "\"" + enc + "\""), std::nullopt},
      {"another message's first",
       "* 2 FETCH (UID 8 BODY[2] " + literal(damaged) + ")\r\n" + item(7, literal(enc)), std::nullopt},
      {"short", item(7, literal(enc.substr(0, 1000))), error::Code::Unknown},
      {"extra", item(7, literal(enc + enc.substr(0, 1000))), error::Code::Unknown},
      {"invalid base64", item(7, literal(damaged)), error::Code::Unknown},
      {"short quoted string", item(7, "\"" + enc.substr(4) + "\""), error::Code::Unknown},
      {"NIL", item(7, "NIL"), error::Code::Unknown},
      {"only another message's", "* 2 FETCH (UID 8 BODY[2] " + literal(enc) + ")\r\n", error::Code::Unknown},
      {"twice", item(7, literal(enc)) + item(7, literal(enc)), error::Code::Unknown},
      {"refused", "", error::Code::Unreachable},
      {"dropped", "* 1 FETCH (UID 7 BODY[2] {" + std::to_string(enc.size()) + "}\r\n" + enc.substr(0, 1000),
       error::Code::Unreachable},
  };
  const auto file = dir() / "a.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (server_) {
      mail::slot("acc")->conn.reset();
      server_->join();
    }
    scratch::write_raw(file, "the user's own file");
    std::set<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(dir())) before.insert(e.path().filename());
    auto reply = [&](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd == "UID FETCH 7 (UID BODYSTRUCTURE)\r\n")
        return "* 1 FETCH (UID 7 BODYSTRUCTURE (" + structure + "))\r\n" + tag + " OK done\r\n";
      if (cmd.starts_with("UID FETCH 7 (UID BODY.PEEK[HEADER]"))
        return "* 1 FETCH (UID 7 BODY[HEADER] " + literal(header) + " BODY[1.MIME] " + literal(text_mime) +
               " BODY[2.MIME] " + literal(att_mime) + ")\r\n" + tag + " OK done\r\n";
      if (cmd == "UID FETCH 7 (UID BODY.PEEK[2])\r\n") {
        if (c.answer.empty()) return tag + " NO [UNAVAILABLE] Message is being moved\r\n";
        return c.answer + tag + " OK done\r\n";
      }
      return {};
    };
    if (std::string_view(c.name) != "dropped") {
      serve(reply);
    } else {
      // The connection ends a quarter into the part.
      server_ = std::make_unique<fake::Server>([&](fake::Peer& p) {
        for (std::string line; !(line = p.line()).empty();) {
          const std::string tag = line.substr(0, line.find(' '));
          const std::string cmd = line.substr(tag.size() + 1);
          if (cmd == "UID FETCH 7 (UID BODY.PEEK[2])\r\n") {
            p.send(c.answer);
            p.close();
            return;
          }
          const std::string r = reply(tag, cmd);
          p.send(!r.empty()                   ? r
                 : cmd.starts_with("SELECT ") ? readtest::selected(tag)
                                              : tag + " OK done\r\n");
        }
      });
    }
    Desk desk;
    desk.chosen = file.string();
    auto saved = run(mail::save_attachment(kRef, 0, desk.save_as()));
    if (!c.failure) {
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_TRUE(*saved);
      EXPECT_TRUE(scratch::read_raw(file) == data);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().code, *c.failure) << saved.error().text();
      EXPECT_TRUE(saved.error().detail && !saved.error().detail->empty());
      EXPECT_EQ(scratch::read_raw(file), "the user's own file");
    }
    std::set<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(dir())) beside.insert(e.path().filename());
    EXPECT_EQ(beside, before);  // nothing left half-written
  }
}

TEST_F(MailAttach, TempWriteFailureIsStorage) {
  ::setenv("TMPDIR", (tmp_ / "missing" / "deeper").c_str(), 1);
  auto r = open(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Storage);
  EXPECT_TRUE(desk_.opened.empty());
  (void)commands();
}

TEST(MailAttachRisk, LastExtensionOfTheSafeNameDecides) {
  struct Case {
    const char* name;
    bool risky;
  } cases[] = {
      {"Setup.EXE", true},
      {"report.pdf.js", true},
      {"setup.exe.txt", false},
      {"invoice.pdf", false},
      {"anhang-1", false},
      {"setup.exe.", true},
      {"setup.exe  ", true},
      {"dir/../run.desktop", true},
      {"a\\b\\tool.Bat", true},
      {"page.HTML", true},
      {"x.settingcontent-ms", true},
      {".bashrc", false},
      {"archive.tar.gz", false},
      {"photo.jpg", false},
      {"evil\u202egpj.exe", true},
      {"tool.exe\u200b", true},
      {"run.sh\t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::risky(c.name), c.risky) << c.name;
  // Names are compared lower-cased and without their dot: an entry in another form, or twice, never matches.
  std::set<std::string_view> seen;
  for (auto ext : commands::RISKY_EXTENSIONS) {
    EXPECT_FALSE(ext.empty());
    EXPECT_EQ(ext.find_first_of(".ABCDEFGHIJKLMNOPQRSTUVWXYZ "), std::string_view::npos) << ext;
    EXPECT_TRUE(seen.insert(ext).second) << ext << " is listed twice";
  }
}

// What the desktop opens is chosen by GIO from the name and the bytes together: the rule asks GIO the same
// question. The type strings GIO guesses vary with the machine's MIME database; the verdict does not.
TEST(MailAttachRisk, TheContentTypeTheDesktopWouldGuessDecidesToo) {
  const std::string svgz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  struct Case {
    const char* name;
    std::string data;
    bool risky;
  } cases[] = {
      {"anhang-16", "<!DOCTYPE html><html><body><script>x()</script></body></html>", true},
      {"anhang-2", "<html><body>Hallo</body></html>", true},
      {"seite.xht", "<p>x</p>", true},
      {"run.ksh", "#!/bin/ksh\necho hi\n", true},
      {"bild.svgz", svgz, true},
      {"werkzeug", "#!/bin/sh\nrm -rf ~\n", true},
      {"start.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c x\n", true},
      {"anhang-3", "#!/usr/bin/python3\nprint(1)\n", true},
      {"anhang-4", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"anhang-6", std::string("MZ\x90\x00\x03\x00\x00\x00", 8), true},
      // harmless: the same bytes behind a harmless name stay what the name says, plain text stays text
      {"anhang-1", "Hallo Welt\n", false},
      {"notiz.txt", "<html><body>x</body></html>", false},
      {"invoice.pdf", "%PDF-1.4\n", false},
      {"anhang-7", "%PDF-1.4\n", false},
      {"photo.jpg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10), false},
      {"daten.csv", "a;b\n1;2\n", false},
      // a name GIO knows by itself: "install" reads as an INSTALL text, which the desktop shows as text
      {"install", "#!/bin/sh\nrm -rf ~\n", false},
      // a desktop entry counts only under its extension; without it the desktop shows it as text
      {"anhang-5", "[Desktop Entry]\nType=Application\nExec=sh -c x\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail::risky(c.name, c.data), c.risky)
        << c.name << " (GIO guesses " << mail::desktop_content_type(c.name, c.data) << ")";
  }
}

TEST(MailAttachRisk, RiskyContentTypesIncludeTheirSubtypes) {
  struct Case {
    const char* type;
    bool risky;
  } cases[] = {
      {"text/html", true},         {"application/xhtml+xml", true},     {"image/svg+xml-compressed", true},
      {"application/x-csh", true}, {"application/x-shellscript", true}, {"application/x-sharedlib", true},
      {"text/x-python3", true},    {"application/vnd.appimage", true},  {"application/x-desktop", true},
      {"text/plain", false},       {"application/pdf", false},          {"application/octet-stream", false},
      {"application/zip", false},  {"application/xml", false},          {"image/png", false},
      {"message/rfc822", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::risky_content_type(c.type), c.risky) << c.type;
}

// ---- a received message as a draft ----

TEST(MailOpenDraft, AttachmentsPointBackAtTheMessage) {
  const model::MessageRef ref{"acc", "Drafts", 42};
  auto list = mail::draft_attachments(ref, {{"a.pdf", 10}, {"b.png", 20}, {"anhang-3", 0}});
  ASSERT_EQ(list.size(), 3u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_FALSE(list[i].path);
    EXPECT_EQ(list[i].source, (model::AttachmentSource{"acc", "Drafts", 42, i}));
  }
  EXPECT_EQ(list[1].filename, "b.png");
  EXPECT_EQ(list[1].size, 20u);
}

TEST_F(MailRead, OpenDraftBuildsAnEditableCopyWithoutChangingAnything) {
  serve_message(fixture("inline_attachment.eml"));
  auto a = run(mail::open_draft(kRef));
  ASSERT_TRUE(a) << a.error().text();
  auto b = run(mail::open_draft(kRef));
  ASSERT_TRUE(b);
  EXPECT_NE(a->id, b->id);
  EXPECT_TRUE(std::regex_match(
      a->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(a->account_id, "acc");
  EXPECT_EQ(a->from, "photo@example.org");
  EXPECT_EQ(a->to, std::vector<std::string>{"friend@example.org"});
  EXPECT_EQ(a->subject, "Photos");
  EXPECT_EQ(a->html, "");
  EXPECT_EQ(a->text, "Here is the photo:\n\nAnd a closing line.");
  EXPECT_FALSE(a->references);
  EXPECT_EQ(a->server_ref, kRef);
  EXPECT_EQ(b->server_ref, kRef);
  ASSERT_EQ(a->attachments.size(), 4u);  // the inline image too
  EXPECT_EQ(a->attachments[3].filename, "übersicht.svg");
  EXPECT_EQ(a->attachments[3].source, (model::AttachmentSource{"acc", "INBOX", 7, 3}));
  EXPECT_GT(a->updated_at, 1'700'000'000'000);
  // Nothing stored, no flag changed.
  EXPECT_FALSE(std::filesystem::exists(cache::body_file("acc", "INBOX", 7)));
  for (const auto& c : commands()) EXPECT_FALSE(c.starts_with("UID STORE")) << c;
}
