// Flag changes, deletion and search against a scripted server: the exact commands, how the folder cache
// follows (or is left alone), and how failures end a call.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail/flags.h"
#include "mail/list.h"
#include "mail/ops.h"
#include "mail/search.h"
#include "mail_read_fake.h"
#include "store/cache.h"

using error::Code;
using error::MailError;
using model::MessageRef;

namespace {

// A summary in account "acc", folder INBOX, unseen unless asked.
model::MessageSummary summary(std::uint32_t uid, bool seen = false) {
  model::MessageSummary s;
  s.account_id = "acc";
  s.folder = "INBOX";
  s.uid = uid;
  s.seen = seen;
  return s;
}

// Lists are passed newest first, so the first entry's UID becomes highest_uid; an empty list gives
// 0. Each summary's folder is overwritten so a list can be cached under any folder.
void cache_folder(std::vector<model::MessageSummary> list, std::string folder = "INBOX") {
  cache::FolderCache record;
  record.uid_validity = 5;
  record.highest_uid = list.empty() ? 0 : list.front().uid;
  record.total = static_cast<std::uint32_t>(list.size());
  for (auto& s : list) s.folder = folder;
  record.messages = std::move(list);
  cache::save_folder("acc", folder, record);
}

class MailFlags : public readtest::FakeAccount {};
class MailSearch : public readtest::FakeAccount {};

}  // namespace

// Grouping is by exact account and folder: "inbox" is a group of its own. The UIDs keep their
// order, duplicate 5 included, and groups appear in the order their first reference does.
TEST(MailGroup, OneGroupPerAccountAndFolderInFirstSeenOrder) {
  auto groups = mail::group({{"a", "INBOX", 5},
                             {"a", "Sent", 9},
                             {"a", "INBOX", 7},
                             {"b", "INBOX", 1},
                             {"a", "inbox", 2},
                             {"a", "INBOX", 5}});
  EXPECT_EQ(groups,
            (std::vector<mail::Group>{
                {"a", "INBOX", {5, 7, 5}}, {"a", "Sent", {9}}, {"b", "INBOX", {1}}, {"a", "inbox", {2}}}));
  EXPECT_TRUE(mail::group({}).empty());
}

TEST_F(MailFlags, StoreThenPatchTheCacheGroupByGroup) {
  // The cache is ordered 9, 7, 5, so messages[0] is UID 9, which starts seen.
  cache_folder({summary(9, true), summary(7), summary(5)});
  serve();
  // Twice the same message: the set has it once, the summary changes once.
  auto r = run(
      mail::set_flag({{"acc", "INBOX", 7}, {"acc", "INBOX", 5}, {"acc", "INBOX", 7}}, "\\Answered", true));
  ASSERT_TRUE(r) << r.error().text();
  // Same folder as the call before: no second SELECT appears in the command list.
  auto unseen = run(mail::set_flag({{"acc", "INBOX", 9}}, "\\Seen", false));
  ASSERT_TRUE(unseen);
  // A folder without a cache file keeps having none.
  auto other = run(mail::set_flag({{"acc", "Archive", 3}}, "\\Flagged", false));
  ASSERT_TRUE(other);
  // No references: nothing at all.
  ASSERT_TRUE(run(mail::set_flag({}, "\\Seen", true)));

  auto cached = cache::load_folder("acc", "INBOX");
  ASSERT_TRUE(cached);
  // Removing \Seen from UID 9 is applied to the cache as well as to the server.
  EXPECT_FALSE(cached->messages[0].seen);
  EXPECT_TRUE(cached->messages[1].answered && cached->messages[2].answered);
  EXPECT_FALSE(cached->messages[0].answered);
  EXPECT_FALSE(std::filesystem::exists(cache::folder_file("acc", "Archive")));
  EXPECT_EQ(commands(), (std::vector<std::string>{"SELECT INBOX", "UID STORE 5,7 +FLAGS.SILENT (\\Answered)",
                                                  "UID STORE 9 -FLAGS.SILENT (\\Seen)", "SELECT \"Archive\"",
                                                  "UID STORE 3 -FLAGS.SILENT (\\Flagged)"}));
}

// Only the INBOX cache exists here, so a Junk cache can be checked later apart from it.
TEST_F(MailFlags, AFailingGroupEndsTheCallAfterEarlierGroupsChanged) {
  cache_folder({summary(5)});
  serve([](const std::string& tag, const std::string& cmd) -> std::string {
    // Any other command gets the fake account's usual answer; only the STORE on UID 8 is refused.
    if (cmd.starts_with("UID STORE 8")) return tag + " NO [CANNOT] read-only mailbox\r\n";
    return {};
  });
  // Account "down" cannot be reached: "acc" is changed, the call fails with the other account's error.
  auto r =
      run(mail::set_flag({{"acc", "INBOX", 5}, {"down", "INBOX", 1}, {"acc", "Junk", 8}}, "\\Flagged", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Unreachable);
  EXPECT_TRUE(cache::load_folder("acc", "INBOX")->messages[0].flagged);

  // A refused STORE is the call's error and the cache of that folder stays.
  cache_folder({summary(8)}, "Junk");
  auto refused = run(mail::set_flag({{"acc", "Junk", 8}}, "\\Flagged", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::Unknown);
  // The refused STORE leaves the Junk cache's flag as it was.
  EXPECT_FALSE(cache::load_folder("acc", "Junk")->messages[0].flagged);
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"SELECT INBOX", "UID STORE 5 +FLAGS.SILENT (\\Flagged)",
                                      "SELECT \"Junk\"", "UID STORE 8 +FLAGS.SILENT (\\Flagged)"}));
}

// The body of UID 7 is cached too, so the test can check that deleting also removes the body file.
TEST_F(MailFlags, DeleteRefForgetsOnlyWhatTheServerDeleted) {
  cache_folder({summary(9), summary(7)});
  model::MessageDetail body;
  body.account_id = "acc";
  body.folder = "INBOX";
  body.uid = 7;
  cache::save_body(body);
  serve([](const std::string& tag, const std::string& cmd) -> std::string {
    if (cmd.starts_with("SELECT \"Gone\"")) return tag + " NO [NONEXISTENT] no such mailbox\r\n";
    return {};
  });

  // No reference: the call sends nothing, as the command list shows.
  run(mail::delete_ref(std::nullopt));
  run(mail::delete_ref(MessageRef{"acc", "INBOX", 7}));
  auto cached = cache::load_folder("acc", "INBOX");
  ASSERT_EQ(cached->messages.size(), 1u);
  EXPECT_EQ(cached->messages[0].uid, 9u);
  EXPECT_FALSE(std::filesystem::exists(cache::body_file("acc", "INBOX", 7)));

  // Failures are swallowed and leave the cache as it was.
  run(mail::delete_ref(MessageRef{"down", "INBOX", 9}));
  run(mail::delete_ref(MessageRef{"acc", "Gone", 9}));
  EXPECT_EQ(cache::load_folder("acc", "INBOX")->messages.size(), 1u);
  // One delete is a STORE of \Deleted, a UID SEARCH DELETED and an EXPUNGE. The unreachable
  // account sends nothing, and the refused SELECT of "Gone" is the last command.
  EXPECT_EQ(commands(), (std::vector<std::string>{"SELECT INBOX", "UID STORE 7 +FLAGS.SILENT (\\Deleted)",
                                                  "UID SEARCH DELETED", "EXPUNGE", "SELECT \"Gone\""}));
}

// ---- search ----

TEST(MailSearchCommand, QueryTrimmedAndPassedFourTimes) {
  // Trailing U+3000 is trimmed like ASCII blanks. A quote and a backslash are escaped inside the
  // quoted string. A blank query becomes four empty strings. Non-ASCII switches to CHARSET UTF-8
  // and literals: "Müller" is 7 bytes, since ü takes two.
  struct Case {
    std::string query;
    std::string text;  // the command as sent, literals shown inline after their announcement
  } cases[] = {
      {" \t Rechnung \u3000",
       R"(UID SEARCH OR OR FROM "Rechnung" TO "Rechnung" OR SUBJECT "Rechnung" BODY "Rechnung")"},
      {"a \"b\\", R"(UID SEARCH OR OR FROM "a \"b\\" TO "a \"b\\" OR SUBJECT "a \"b\\" BODY "a \"b\\")"},
      {"   ", R"(UID SEARCH OR OR FROM "" TO "" OR SUBJECT "" BODY "")"},
      {"Müller",
       "UID SEARCH CHARSET UTF-8 OR OR FROM {7}M\xC3\xBCller TO {7}M\xC3\xBCller OR SUBJECT {7}M\xC3\xBCller "
       "BODY "
       "{7}M\xC3\xBCller"},
  };
  for (const auto& c : cases) {
    const imap::Cmd cmd = mail::search_command(c.query);
    std::string text;
    // Each chunk is the text before a literal plus the literal; the tail follows the last one.
    // Rebuilding the text this way compares the whole command at once.
    for (const auto& [before, literal] : cmd.chunks)
      text += before + "{" + std::to_string(literal.size()) + "}" + literal;
    text += cmd.tail;
    EXPECT_EQ(text, c.text) << c.query;
  }
}

TEST_F(MailSearch, NewestHundredOfManyHitsNewestFirstWithTheTotal) {
  cache_folder({summary(3, true)});
  const std::string before = scratch::read_raw(cache::folder_file("acc", "INBOX"));
  std::string fetch_set;
  serve([&fetch_set](const std::string& tag, const std::string& cmd) -> std::string {
    // 250 hits, oldest first as the server lists them.
    if (cmd.starts_with("UID SEARCH ")) {
      std::string hits = "* SEARCH";
      for (int uid = 1; uid <= 250; ++uid) hits += " " + std::to_string(uid);
      return hits + "\r\n" + tag + " OK done\r\n";
    }
    if (cmd.starts_with("UID FETCH ")) {
      // Keeps only the UID set: "UID FETCH " is 10 characters, and the set ends at the next space.
      fetch_set = cmd.substr(10, cmd.find(' ', 10) - 10);
      std::string out;
      for (std::uint32_t uid = 151; uid <= 250; ++uid) out += readtest::header_item(uid);
      return out + tag + " OK done\r\n";
    }
    return {};
  });
  auto page = run(mail::search("acc", "INBOX", "  Rechnung "));
  ASSERT_TRUE(page) << page.error().text();
  // Of 250 hits only the newest 100, UIDs 151..250, are fetched, yet the total is all 250.
  EXPECT_EQ(fetch_set, "151:250");
  EXPECT_EQ(page->folder, "INBOX");
  EXPECT_EQ(page->total, 250u);
  EXPECT_FALSE(page->has_more);
  EXPECT_FALSE(page->from_cache);
  ASSERT_EQ(page->messages.size(), 100u);
  EXPECT_EQ(page->messages.front().uid, 250u);
  EXPECT_EQ(page->messages.back().uid, 151u);
  EXPECT_EQ(page->messages.front().subject, "m250");

  // A hit that a queued move takes away is not shown and not counted.
  ops::with_state([](ops::State& s) { s.hidden.insert(MessageRef{"acc", "INBOX", 200}); });
  auto shown = run(mail::search_messages("acc", "INBOX", "Rechnung"));
  ops::with_state([](ops::State& s) { s.hidden.clear(); });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->total, 249u);
  EXPECT_EQ(shown->messages.size(), 99u);

  // Searching never rewrites the folder cache; it is compared byte for byte. sent[1] shows the
  // query "  Rechnung " trimmed.
  EXPECT_EQ(scratch::read_raw(cache::folder_file("acc", "INBOX")), before);
  const auto sent = commands();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1],
            R"(UID SEARCH OR OR FROM "Rechnung" TO "Rechnung" OR SUBJECT "Rechnung" BODY "Rechnung")");
}

TEST_F(MailSearch, NoHitsFetchNothingAndRefusalsAreErrors) {
  serve([](const std::string& tag, const std::string& cmd) -> std::string {
    // Only the non-ASCII query is sent with CHARSET, so only it is refused; the refusal maps to
    // Code::Unknown.
    if (cmd.starts_with("UID SEARCH CHARSET")) return tag + " NO [BADCHARSET (US-ASCII)] not supported\r\n";
    if (cmd.starts_with("UID SEARCH ")) return "* SEARCH\r\n" + tag + " OK done\r\n";
    return {};
  });
  auto empty = run(mail::search("acc", "INBOX", "nothing"));
  ASSERT_TRUE(empty);
  // An empty SEARCH gives an empty page with total 0 and no FETCH at all.
  EXPECT_EQ(*empty, (model::MessagePage{"INBOX", 0, {}, false, false}));
  auto refused = run(mail::search("acc", "INBOX", "Grüße"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::Unknown);
  auto nobody = run(mail::search("nobody", "INBOX", "x"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().code, Code::NoAccount);
  for (const auto& c : commands()) EXPECT_FALSE(c.starts_with("UID FETCH")) << c;
}

// With SEARCHRES the hits are saved as "$" and fetched in the same burst; in a folder larger than the window
// only the hits among its newest messages are, and the page's older hits follow in a second FETCH.
TEST_F(MailSearch, SearchresFetchesTheSavedHitsInTheSameBurst) {
  // exists is the count the SELECT reports; all is the ESEARCH answer. first_fetched..last is what
  // the fake returns to "UID FETCH $". sent is every command from the third on.
  struct Case {
    const char* name;
    std::uint32_t exists;
    std::string all;  // the ESEARCH set
    std::uint32_t first_fetched, last;
    std::vector<std::string> sent;
  } cases[] = {
      {"a small folder",
       10,
       "3:5,9",
       3,
       9,
       {R"(UID SEARCH RETURN (SAVE ALL) OR OR FROM "x" TO "x" OR SUBJECT "x" BODY "x")",
        "UID FETCH $ " + std::string(mail::kSummaryItems)}},
      {"a large folder",
       5000,
       "1:150",
       120,
       150,
       {R"(UID SEARCH RETURN (SAVE ALL) OR OR FROM "x" TO "x" OR SUBJECT "x" BODY "x")",
        "UID SEARCH RETURN (SAVE) UID $ 4901:*", "UID FETCH $ " + std::string(mail::kSummaryItems),
        "UID FETCH 51:119 " + std::string(mail::kSummaryItems)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd == "CAPABILITY\r\n")
        return "* CAPABILITY IMAP4rev1 ESEARCH SEARCHRES\r\n" + tag + " OK done\r\n";
      if (cmd.starts_with("SELECT "))
        return "* " + std::to_string(c.exists) + " EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n" + tag +
               " OK done\r\n";
      if (cmd.starts_with("UID SEARCH RETURN (SAVE ALL)"))
        return "* ESEARCH (TAG \"" + tag + "\") UID ALL " + c.all + "\r\n" + tag + " OK done\r\n";
      std::string out;
      if (cmd.starts_with("UID FETCH $ "))
        for (std::uint32_t uid = c.first_fetched; uid <= c.last; ++uid)
          if (c.exists > 10 || uid <= 5 || uid == 9) out += readtest::header_item(uid);
      if (cmd.starts_with("UID FETCH 51:119 "))
        for (std::uint32_t uid = 51; uid <= 119; ++uid) out += readtest::header_item(uid);
      // An empty reply leaves the command to the fake account's usual answer.
      return out.empty() ? std::string() : out + tag + " OK done\r\n";
    });
    // Asks the capabilities first, so the session has seen ESEARCH and SEARCHRES before searching.
    run([]() -> asio::awaitable<void> {
      auto held = co_await mail::session("acc");
      if (held) (void)co_await held->conn().capability();
    }());
    auto page = run(mail::search("acc", "INBOX", "x"));
    ASSERT_TRUE(page) << page.error().text();
    // Large case: "$" brings UIDs 120..150 (31 messages) and the second FETCH 51..119 (69), so 100
    // of the 150 hits are shown.
    const std::size_t shown = c.exists > 10 ? 100 : 4;
    EXPECT_EQ(page->total, c.exists > 10 ? 150u : 4u);
    ASSERT_EQ(page->messages.size(), shown);
    EXPECT_EQ(page->messages.front().uid, c.last);
    EXPECT_EQ(page->messages.back().uid, c.exists > 10 ? 51u : 3u);
    auto sent = commands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 2, sent.end()), c.sent);
    // Drops the account's connection and the server so the next case starts with its own.
    mail::slot("acc")->conn.reset();
    server_.reset();
  }
}
