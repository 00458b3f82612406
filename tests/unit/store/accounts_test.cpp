/*
 * Tests the accounts store against its JSON file: listing and its in-memory copy, palette colours,
 * field updates, alias cleaning, write failures, keeping a broken file aside, and concurrent
 * updates. The fixture-based tests seed the file with store_plain or raw bytes, then check both
 * the returned values and the bytes on disk. The plain TEST cases call the pure helpers identity,
 * valid_address and normalize_address on values and never touch the file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/accounts.h"
#include "store/store.h"
#include "store_scratch.h"

namespace {

using scratch::read_raw;
using scratch::write_raw;

model::Account account(std::string id, std::string email = "", std::string color = "") {
  model::Account a;
  a.id = id;
  a.name = "Name " + id;
  a.email = email.empty() ? id + "@example.org" : email;
  a.server = {"imap.example.org", 993, model::Security::Tls, "smtp.example.org", 465, model::Security::Tls};
  a.color = std::move(color);
  return a;
}

// Writes accounts without colours, as a first-run import leaves them.
void store_plain(const std::vector<model::Account>& list) {
  // ASSERT_TRUE in a void helper returns only from the helper, so the calling test carries on
  // after a failed write.
  ASSERT_TRUE(store::write_json(accounts::path(), list));
}

class Accounts : public scratch::Root {};

TEST_F(Accounts, NoFileMeansNoAccounts) {
  EXPECT_TRUE(accounts::list().empty());
  auto got = accounts::get("a1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), error::MailError(error::Code::NoAccount));
}

// The list is kept in memory between reads, but every change of the file shows, whoever made it.
TEST_F(Accounts, ListFollowsEveryChangeOfTheFile) {
  // store_plain writes through store::write_json, not accounts::save, so it stands for a writer
  // the accounts code did not see.
  store_plain({account("a1")});
  ASSERT_EQ(accounts::list().size(), 1u);
  ASSERT_TRUE(accounts::save({account("a1"), account("a2")}));
  EXPECT_EQ(accounts::list().size(), 2u);
  store_plain({account("b1")});  // another writer
  ASSERT_EQ(accounts::list().size(), 1u);
  EXPECT_EQ(accounts::list()[0].id, "b1");
  // Rewritten in place with the same length: only the bytes tell.
  write_raw(accounts::path(),
            std::string(read_raw(accounts::path())).replace(read_raw(accounts::path()).find("b1"), 2, "c1"),
            0600);
  // The rewrite keeps the same length, so only a content check can notice the change; a cached
  // list judged by size alone would still answer with "b1".
  EXPECT_EQ(accounts::get("c1").ok(), true);
  // Unparsable JSON reads as an empty list and logs a line starting "[store] " to stderr.
  write_raw(accounts::path(), "[broken");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(accounts::list().empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[store] "), std::string::npos);
  // Once the file is gone the list is empty, rather than the copy read before.
  std::filesystem::remove(accounts::path());
  EXPECT_TRUE(accounts::list().empty());
}

// The expected colours imply a six-entry palette chosen by index: position 6 wraps to 6 % 6 = 0
// and gets the first colour again. Position 2 keeps "#123456" but still uses up palette slot 2, so
// position 3 gets the fourth colour.
TEST_F(Accounts, EmptyColoursFollowThePaletteByPosition) {
  std::vector<model::Account> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(account("a" + std::to_string(i)));
  seven[2].color = "#123456";  // a colour of its own still counts for the position
  store_plain(seven);
  const auto list = accounts::list();
  ASSERT_EQ(list.size(), 7u);
  const char* expected[] = {"#e0195a", "#2563eb", "#123456", "#138a52", "#d97706", "#0891b2", "#e0195a"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(list[i].color, expected[i]) << i;
  // Reading writes nothing back.
  EXPECT_EQ(read_raw(accounts::path()).find("#e0195a"), std::string::npos);
  // get returns the same filled-in colour as list, while the file on disk still has none.
  auto got = accounts::get("a6");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->color, "#e0195a");
  EXPECT_EQ(got->name, "Name a6");
}

// Names are trimmed, including the no-break space U+00A0, but signatures are kept as given.
// Colours are stored without validation. Saving also writes every other account's palette colour
// into the file.
TEST_F(Accounts, UpdateChangesTheGivenFieldsAndStoresThePaletteColours) {
  store_plain({account("a1"), account("a2")});
  model::AccountUpdate u;
  u.name = "  Anna Beispiel \u00a0";
  u.signature = "  -- \nAnna";
  u.color = "not a colour";
  u.notify = false;
  auto changed = accounts::update("a2", u);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->name, "Anna Beispiel");
  EXPECT_EQ(changed->signature, "  -- \nAnna");  // as given
  EXPECT_EQ(changed->color, "not a colour");
  EXPECT_FALSE(changed->notify);
  const auto stored = store::read_json<std::vector<model::Account>>(accounts::path());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].color, "#e0195a");  // the other account keeps the colour it was shown with
  EXPECT_EQ((*stored)[1], *changed);
  // The rewritten file must have mode 0600, the owner's read and write bits only.
  EXPECT_EQ(scratch::mode_of(accounts::path()), 0600u);
  expect_clean_files(dir());

  // A blank name becomes the address; an empty update still rewrites the file.
  model::AccountUpdate blank;
  blank.name = " \t ";
  // A name that is only blanks falls back to the account's email address.
  EXPECT_EQ(accounts::update("a1", blank)->name, "a1@example.org");
  std::filesystem::remove(accounts::path());
  store_plain({account("a1")});
  // Even an update with no fields set rewrites the file, which stores the palette colour it was
  // shown with.
  ASSERT_TRUE(accounts::update("a1", {}));
  EXPECT_NE(read_raw(accounts::path()).find("\"color\":\"#e0195a\""), std::string::npos);
}

TEST_F(Accounts, AliasesAreNormalisedAndUnacceptableOnesDropped) {
  store_plain({account("a1", "me@example.org")});
  model::AccountUpdate u;
  u.aliases = std::vector<model::Identity>{
      {"  Work  ", "  Anna.B@Example.ORG "},  // kept, trimmed and lower-cased
      {"Self", "ME@example.org"},             // the account's own address
      {"Two", "a@b@c"},
      {"Before", "@b"},
      {"After", "a@"},
      {"Blank", "a b@c"},
      {"", "ÄRGER@Beispiel.de"},      // kept, Unicode lower-casing
      {"Dup", "anna.b@example.org"},  // duplicates stay
  };
  auto changed = accounts::update("a1", u);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->aliases,
            (std::vector<model::Identity>{
                {"Work", "anna.b@example.org"}, {"", "ärger@beispiel.de"}, {"Dup", "anna.b@example.org"}}));
  // An update without aliases leaves them.
  model::AccountUpdate name;
  name.name = "X";
  // Leaving aliases unset keeps the three stored before; only a set vector replaces them.
  EXPECT_EQ(accounts::update("a1", name)->aliases.size(), 3u);
}

// An unknown id fails with NoAccount before any write, so the bytes and the modification time stay
// the same.
TEST_F(Accounts, BadInputChangesNothingOnDisk) {
  // Unknown id: "noAccount", the file untouched (not even rewritten).
  store_plain({account("a1")});
  const std::string before = read_raw(accounts::path());
  const auto mtime = std::filesystem::last_write_time(accounts::path());
  model::AccountUpdate u;
  u.name = "New";
  auto r = accounts::update("nope", u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::MailError(error::Code::NoAccount));
  EXPECT_EQ(read_raw(accounts::path()), before);
  EXPECT_EQ(std::filesystem::last_write_time(accounts::path()), mtime);
  // Ids compare byte for byte.
  EXPECT_FALSE(accounts::update("A1", u));
}

// The rename onto a directory fails. save reports Code::Storage with a non-empty system text in
// detail, and the directory survives. stderr is captured only to keep the log quiet.
TEST_F(Accounts, AWriteFailureIsStorageWithTheSystemText) {
  // A directory in the file's place cannot be replaced by the rename (nor kept aside).
  std::filesystem::create_directories(accounts::path() / "x");
  testing::internal::CaptureStderr();
  auto r = accounts::save({account("a1")});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, error::Code::Storage);
  ASSERT_TRUE(r.error().detail.has_value());
  EXPECT_FALSE(r.error().detail->empty());
  EXPECT_TRUE(std::filesystem::is_directory(accounts::path() / "x"));
}

// rfind with position 0 tests for the prefix, since the kept copy carries a suffix after
// "broken-". The copy must hold the unreadable bytes unchanged.
TEST_F(Accounts, ABrokenAccountFileIsKeptBeforeItIsReplaced) {
  // One bad alias makes the whole list unreadable: the list reads empty, but the next save keeps the file.
  const std::string broken =
      R"([{"id":"a1","name":"A","email":"a@x.org","server":{"imapHost":"h","imapPort":993,"imapSecurity":"tls",)"
      R"("smtpHost":"h","smtpPort":465,"smtpSecurity":"tls"},"aliases":[{"name":"x"}]}])";
  write_raw(accounts::path(), broken);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(accounts::list().empty());
  ASSERT_TRUE(accounts::save({account("b1")}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing field `address`"), std::string::npos) << err;
  EXPECT_NE(err.find("kept as accounts.json.broken-"), std::string::npos) << err;
  bool found = false;
  for (const auto& f : scratch::files_under(dir()))
    if (f.filename().string().rfind("accounts.json.broken-", 0) == 0) {
      EXPECT_EQ(read_raw(f), broken);
      found = true;
    }
  EXPECT_TRUE(found);
  ASSERT_EQ(accounts::list().size(), 1u);
  EXPECT_EQ(accounts::list()[0].id, "b1");
}

// Each of four threads updates only its own account, 20 times. If any update wrote back a stale
// list, some account would end on a signature other than "sig 19".
TEST_F(Accounts, ConcurrentUpdatesDoNotLoseEachOther) {
  store_plain({account("a1"), account("a2"), account("a3"), account("a4")});
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        model::AccountUpdate u;
        u.signature = "sig " + std::to_string(i);
        ASSERT_TRUE(accounts::update("a" + std::to_string(t), u));
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& a : accounts::list()) EXPECT_EQ(a.signature, "sig 19") << a.id;
}

// The sender text is trimmed and lower-cased, then matched against alias addresses. An alias with
// an empty name takes the account's name. Text that matches nothing, or is empty, gives the
// account's own name and address.
TEST(AccountsIdentity, AFromTextPicksAnAliasOrTheAccount) {
  auto a = account("a1", "me@example.org");
  a.name = "Anna";
  a.aliases = {{"", "info@example.org"}, {"Support", "help@example.org"}};
  EXPECT_EQ(accounts::identity(a, "  INFO@Example.org "), (model::Identity{"Anna", "info@example.org"}));
  EXPECT_EQ(accounts::identity(a, "help@example.org"), (model::Identity{"Support", "help@example.org"}));
  EXPECT_EQ(accounts::identity(a, "other@example.org"), (model::Identity{"Anna", "me@example.org"}));
  EXPECT_EQ(accounts::identity(a, ""), (model::Identity{"Anna", "me@example.org"}));
}

// A valid address has exactly one '@' with text on both sides. It contains no whitespace (tab,
// U+00A0, U+3000, U+0085), no control byte including 0x7f, and no angle bracket. Non-ASCII letters
// pass.
TEST(AccountsValidAddress, AcceptsAnyOneAtWithoutBlanksControlsOrBrackets) {
  const std::pair<const char*, bool> cases[] = {
      {"a@b", true},         {"jörg@münchen.de", true},
      {"x@localhost", true}, {"", false},
      {"@", false},          {"a@", false},
      {"@b", false},         {"a@b@c", false},
      {"a\t@b", false},      {"a\u00a0b@c", false},
      {"a b@c", false},      {"a@b\u3000", false},
      {"a\x01@b", false},    {"a@b\x7f", false},
      {"a\u0085@b", false},  {"<a@b>", false},
      {"a@b>", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(accounts::valid_address(text), ok) << text;
}

TEST(AccountsText, NormalizeAddressTrimsAndLowerCases) {
  EXPECT_EQ(accounts::normalize_address("  Foo@BAR.de "), "foo@bar.de");
}

}  // namespace
