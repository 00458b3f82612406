/*
 * Unit tests for the contacts store, in three groups: the text helpers that split a recipient
 * line, pull out an address and a display name, and format an address; the ranking of a book
 * against a query at a fixed clock; and the book kept on disk as a JSON file plus a journal. The
 * disk tests share one temporary directory, made once per suite and set as store::ROOT. Each disk
 * test empties that directory and resets the book in memory under its mutex, so the next call
 * loads from disk as at a start. on_disk shows what a restart would read, while entry reads the
 * book held in memory.
 */
#include "store/contacts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "store/store.h"

namespace fs = std::filesystem;
using model::Address;
using model::Contact;

namespace {

// ---- recipient texts ----

TEST(SplitRecipients, Table) {
  // Commas and semicolons split only outside quotes and angle brackets, and empty pieces are
  // dropped, even one holding only a no-break space; an unclosed quote keeps the rest of the line
  // as one piece.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"("Doe, John" <john@x.org>, <a;b@y.org>,)", {R"("Doe, John" <john@x.org>)", "<a;b@y.org>"}},
      {"a@x.org; b@y.org ,c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
      {" , ;\u00A0; ", {}},
      {"", {}},
      {R"("unclosed, quote <a@x.org>, b@y.org)", {R"("unclosed, quote <a@x.org>, b@y.org)"}},
      {"a <b, c> d, e", {"a <b, c> d", "e"}},
      {"a > b, c", {"a > b", "c"}},  // a '>' without '<' switches nothing on
  };
  // Streaming the input line names the failing case in the test output.
  for (const auto& [line, want] : cases) EXPECT_EQ(contacts::split_recipients(line), want) << line;
}

TEST(BareAddress, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"John Doe <john@x.org>", "john@x.org"},
      {" jo hn@x.\torg\u00A0", "john@x.org"},
      {"\"quoted@x.org\"", "quoted@x.org"},
      {"a <first@x.org> <second@y.org>", "second@y.org"},
      {"Name <never closed@x.org", "Name<neverclosed@x.org"},  // no '>': the whole text, cleaned
      {"<a@x.org>>", "a@x.org"},
      {"x\x01y\u0085z\u009F@w", "xyz@w"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(contacts::bare_address(in), want) << in;
}

TEST(DisplayName, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"John Doe <john@x.org>", "John Doe"},
      {"\"Doe, \"John\"\" <j@x.org>", "Doe, John"},
      {"  \"\" <j@x.org>", std::nullopt},
      {"   <j@x.org>", std::nullopt},
      {"j@x.org", std::nullopt},
      {"Tab\tName\x01 <a@b> <c@d>", "TabName <a@b>"},  // before the last "<"; tab is a control
      {" M\u00FCller \u2003<m@x.de>", "M\u00FCller"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(contacts::display_name(in), want) << in;
}

// A name is quoted when it holds a comma or an '@', inner quotes are dropped, and a missing name
// gives the bare address.
TEST(FormatContact, Table) {
  EXPECT_EQ(contacts::format_contact(Address{std::nullopt, "a@x.org"}), "a@x.org");
  EXPECT_EQ(contacts::format_contact(Address{"Anna Berg", "a@x.org"}), "Anna Berg <a@x.org>");
  EXPECT_EQ(contacts::format_contact(Address{"Berg, Anna", "a@x.org"}), "\"Berg, Anna\" <a@x.org>");
  EXPECT_EQ(contacts::format_contact(Address{"say \"hi\"", "a@x.org"}), "\"say hi\" <a@x.org>");
  EXPECT_EQ(contacts::format_contact(Address{"a@x.org", "a@x.org"}), "\"a@x.org\" <a@x.org>");
  // the text functions read back what format_contact writes
  for (const auto& name : {"Berg, Anna", "Anna Berg", "x;y <z>"}) {
    const std::string text = contacts::format_contact(Address{name, "a@x.org"});
    EXPECT_EQ(contacts::split_recipients(text + ", b@y.org").size(), 2u) << text;
    EXPECT_EQ(contacts::bare_address(text), "a@x.org");
  }
}

// ---- ranking with a fixed clock ----

constexpr std::int64_t kDay = 86'400'000;
// Both values are in milliseconds, so kDay is one day, and every ranking uses this fixed "now".
constexpr std::int64_t kNow = 1'700'000'000'000;

// The key is the address exactly as given, with no trimming or lower-casing; emplace keeps the
// first of two equal keys.
contacts::Map book_of(std::vector<Contact> cs) {
  contacts::Map m;
  for (auto& c : cs) m.emplace(c.address, std::move(c));
  return m;
}

TEST(Rank, TiersForTheQueryAnn) {
  const auto book = book_of({
      {std::nullopt, "anna@x.org", 0, kNow},
      {"Ann-Kathrin Vogel", "akv@x.org", 0, kNow},
      {"Peter Annweiler", "peter@x.org", 0, kNow},
      {"O'Ann", "o1@x.org", 0, kNow},
      {std::nullopt, "lena.anning@x.org", 0, kNow},
      {std::nullopt, "x+annex@x.org", 0, kNow},
      {std::nullopt, "y_ann@x.org", 0, kNow},
      {std::nullopt, "z-ann@x.org", 0, kNow},
      {std::nullopt, "team@ann.example", 0, kNow},
      {std::nullopt, "joann@x.org", 0, kNow},
      {"Joanna", "j2@x.org", 0, kNow},
      {"Nobody", "nobody@x.org", 0, kNow},
  });
  const auto ranked = contacts::rank(book, "ann", kNow);
  std::map<std::string, int> tier;
  // Flooring to thousands gives the tier only while the frequency and recency bonuses stay below
  // 1000.
  for (const auto& r : ranked) tier[r.contact->address] = static_cast<int>(r.score / 1000) * 1000;
  const std::map<std::string, int> want = {
      {"anna@x.org", 3000},        {"akv@x.org", 3000},     {"peter@x.org", 2000}, {"o1@x.org", 2000},
      {"lena.anning@x.org", 2000}, {"x+annex@x.org", 2000}, {"y_ann@x.org", 2000}, {"z-ann@x.org", 2000},
      {"team@ann.example", 2000},  {"joann@x.org", 1000},   {"j2@x.org", 1000},
  };
  EXPECT_EQ(tier, want);
}

// An empty query matches every contact, so all five land in the 3000 tier.
TEST(Rank, FrequencyRecencyAndTies) {
  const auto book = book_of({
      {std::nullopt, "b@x.org", 0, kNow},
      {std::nullopt, "a@x.org", 0, kNow},
      {std::nullopt, "often@x.org", 7, kNow - 30 * kDay},
      {std::nullopt, "never@x.org", 0, 0},
      {std::nullopt, "future@x.org", 1, kNow + 5 * kDay},
  });
  // The expected scores fit a frequency bonus of 10·log2(count+1) (count 7 gives 30, count 1 gives
  // 10) and a recency bonus of 10 that halves over 30 days.
  const auto ranked = contacts::rank(book, "", kNow);
  ASSERT_EQ(ranked.size(), 5u);
  std::vector<std::string> order;
  for (const auto& r : ranked) order.push_back(r.contact->address);
  EXPECT_EQ(order,
            (std::vector<std::string>{"often@x.org", "future@x.org", "a@x.org", "b@x.org", "never@x.org"}));
  EXPECT_DOUBLE_EQ(ranked[0].score, 3000 + 30 + 5);   // log2(7 + 1) = 3; 30 days old: half the recency
  EXPECT_DOUBLE_EQ(ranked[1].score, 3000 + 10 + 10);  // last use "in the future" counts as now
  EXPECT_DOUBLE_EQ(ranked[2].score, 3000 + 0 + 10);
  EXPECT_DOUBLE_EQ(ranked[3].score, ranked[2].score);  // equal scores: address ascending
  EXPECT_NEAR(ranked[4].score, 3000, 1e-9);            // never used: no frequency, no recency to speak of
}

// ---- the book on disk ----

class Book : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer of tmpl; every store
  // path then resolves under this directory.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "contacts-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    store::ROOT.set(root_);
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps teardown from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    std::lock_guard g(contacts::BOOK.mutex);
    contacts::BOOK.map.reset();  // as after a start
  }
  static fs::path file() { return root_ / "contacts.json"; }
  static fs::path journal() { return root_ / "contacts.journal"; }
  // What the next start reads.
  static std::optional<contacts::Map> on_disk() { return contacts::read_book(); }
  // A missing key gives a default Contact, so a later field check fails instead of dereferencing
  // end(); the entry is copied out while held is still alive.
  static Contact entry(const std::string& key) {
    auto held = contacts::book();
    auto it = held.map().find(key);
    return it == held.map().end() ? Contact{} : it->second;
  }
  static inline fs::path root_;
};

TEST_F(Book, LearnsUnderTheTrimmedLowerCaseKey) {
  // The second argument adds to the count, so 1 then 2 gives 3. The key and the stored address are
  // trimmed and lower-cased.
  contacts::learn({{" Anna ", "  Anna.Berg@Example.ORG "}}, 1, {});
  contacts::learn({{"", "ANNA.berg@example.org"}}, 2, {});
  const auto disk = on_disk();
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->size(), 1u);
  const Contact& c = disk->at("anna.berg@example.org");
  EXPECT_EQ(c.address, "anna.berg@example.org");
  EXPECT_EQ(c.name, "Anna");  // a blank name keeps the earlier one
  EXPECT_EQ(c.count, 3u);
  EXPECT_GT(c.last_used, 0);
  // A non-blank name replaces the stored one.
  contacts::learn({{"Anna Berg", "anna.berg@example.org"}}, 1, {});
  EXPECT_EQ(entry("anna.berg@example.org").name, "Anna Berg");
}

TEST_F(Book, SkipsMachineSendersOwnAddressesAndNonAddresses) {
  // Local parts such as noreply, no-reply, postmaster, MAILER-DAEMON, bounces+ and noreply- are
  // skipped whatever their case, as are text without '@' and the user's own addresses, compared
  // case-insensitively. anoreply is kept, so the match is not a plain substring.
  contacts::learn(
      {
          {std::nullopt, "noreply@x.org"},
          {std::nullopt, "no-reply@x.org"},
          {std::nullopt, "postmaster@x.org"},
          {std::nullopt, "MAILER-DAEMON@x.org"},
          {std::nullopt, "bounces+123@x.org"},
          {std::nullopt, "noreply-alerts@x.org"},
          {std::nullopt, "not-an-address"},
          {std::nullopt, "Me@Mine.org"},
          {std::nullopt, "anoreply@x.org"},
          {std::nullopt, "friend@x.org"},
      },
      1, {"me@mine.ORG"});
  const auto disk = on_disk();
  ASSERT_TRUE(disk);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *disk) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"anoreply@x.org", "friend@x.org"}));
}

// Learning nothing creates no files, yet read_book still gives an empty map rather than nullopt.
TEST_F(Book, NothingLearnedWritesNothing) {
  contacts::learn({}, 1, {});
  contacts::learn({{std::nullopt, "noreply@x.org"}}, 1, {});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(on_disk()->empty());
}

TEST_F(Book, CountSaturatesAndLastUseNeverMovesBack) {
  const std::int64_t future = kNow * 2;
  // Because the file is written before the book is loaded, learn starts from this entry.
  ASSERT_TRUE(
      store::write_json(file(), contacts::Map{{"a@x.org", {std::nullopt, "a@x.org", 4'294'967'294u, future}}})
          .ok());
  contacts::learn({{std::nullopt, "a@x.org"}}, 3, {});
  // 4'294'967'294 plus 3 stops at 4'294'967'295, the 32-bit maximum, and a last use later than now
  // is kept.
  EXPECT_EQ(entry("a@x.org").count, 4'294'967'295u);
  EXPECT_EQ(entry("a@x.org").last_used, future);
  contacts::learn({{std::nullopt, "a@x.org"}}, 3, {});
  EXPECT_EQ(on_disk()->at("a@x.org").count, 4'294'967'295u);
}

TEST_F(Book, LoadsOnceAtFirstUse) {
  ASSERT_TRUE(store::write_json(file(), contacts::Map{{"a@x.org", {"A", "a@x.org", 1, kNow}}}).ok());
  EXPECT_EQ(contacts::suggest("a").size(), 1u);
  fs::remove(file());  // the book in memory is the truth from now on
  EXPECT_EQ(contacts::suggest("a").size(), 1u);
}

TEST_F(Book, SuggestReturnsTheBestEight) {
  std::vector<Address> many;
  for (int i = 0; i < 10; ++i) many.push_back({std::nullopt, "ann" + std::to_string(i) + "@x.org"});
  contacts::learn(many, 1, {});
  // ann9 gets count 6 and ranks first. The other nine tie on score and sort by address, so ann0 to
  // ann6 fill the remaining seven places.
  contacts::learn({{std::nullopt, "ann9@x.org"}}, 5, {});
  const auto got = contacts::suggest("  ANN ");
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].address, "ann9@x.org");
  for (int i = 1; i < 8; ++i) EXPECT_EQ(got[i].address, "ann" + std::to_string(i - 1) + "@x.org");
  // A query of only whitespace returns nothing, unlike rank with an empty query.
  EXPECT_TRUE(contacts::suggest(" \t ").empty());
  EXPECT_TRUE(contacts::suggest("zzz").empty());
}

TEST_F(Book, BrokenFileGivesAnEmptyBookAndIsKeptAside) {
  { std::ofstream(file()) << "{\"a@x.org\":"; }
  testing::internal::CaptureStderr();
  EXPECT_TRUE(contacts::suggest("a").empty());
  contacts::learn({{std::nullopt, "b@x.org"}}, 1, {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[store] "), std::string::npos) << err;
  ASSERT_TRUE(on_disk());
  EXPECT_EQ(on_disk()->size(), 1u);
  int kept = 0;
  // contacts.journal would match too, so a count of one means only the set-aside copy and no
  // journal.
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().starts_with("contacts.") && e.path() != file()) ++kept;
  EXPECT_EQ(kept, 1);
}

TEST_F(Book, WriteFailureIsLoggedAndTheBookKeepsLearning) {
  // The write fails, yet the entry stays in memory and a message prefixed "[contacts] " is logged.
  fs::create_directory(file());  // nothing can replace a directory by a file
  testing::internal::CaptureStderr();
  contacts::learn({{std::nullopt, "a@x.org"}}, 1, {});
  const std::string err = testing::internal::GetCapturedStderr();
  fs::remove_all(file());
  EXPECT_NE(err.find("[contacts] "), std::string::npos) << err;
  EXPECT_EQ(entry("a@x.org").count, 1u);
  contacts::learn({{std::nullopt, "b@x.org"}}, 1, {});
  EXPECT_EQ(on_disk()->size(), 2u);  // the next write stores everything
}

// Reads raw bytes so a file can be compared exactly before and after.
std::string read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Learning a known sender appends its entry to the journal and leaves the user's file as it is, until the
// journal has grown to the file's size; every state reads back as the book in memory.
TEST_F(Book, LearningAppendsTheChangedEntriesOnly) {
  // 300 entries make the file far larger than one journal line.
  contacts::Map many;
  for (int i = 0; i < 300; ++i) {
    const std::string a = "person" + std::to_string(i) + "@example.org";
    many[a] = Contact{"Person " + std::to_string(i), a, 1, kNow};
  }
  ASSERT_TRUE(store::write_json(file(), many).ok());
  const std::string before = read_raw(file());
  const auto book = [] { return contacts::book().map(); };

  contacts::learn({{std::nullopt, "person7@example.org"}, {"New", "new@example.org"}}, 1, {});
  EXPECT_EQ(read_raw(file()), before);
  // A size under 400 bytes shows that only the two changed entries were appended.
  const auto line = fs::file_size(journal());
  EXPECT_LT(line, 400u);
  EXPECT_EQ(on_disk(), book());
  EXPECT_EQ(on_disk()->at("person7@example.org").count, 2u);
  EXPECT_EQ(on_disk()->at("new@example.org").name, "New");

  while (fs::exists(journal())) {
    // This bound stops the loop if the journal never gets folded into the file.
    ASSERT_LT(fs::file_size(journal()), before.size() + line);
    contacts::learn({{std::nullopt, "person8@example.org"}}, 1, {});
  }
  EXPECT_NE(read_raw(file()), before);
  EXPECT_EQ(store::read_json<contacts::Map>(file()), book());  // the user's file holds the whole book again
  EXPECT_EQ(on_disk(), book());
}

// A journal read over a file that holds it already (the power went between the file's replace and the
// journal's removal) changes nothing; a line cut short ends what is read, and the next step writes the
// whole book.
TEST_F(Book, JournalReadAgainOrCutShort) {
  // With no file yet, this step writes the whole book, so the next two go to the journal.
  contacts::learn({{"Ann", "ann@x.org"}}, 1, {});  // the first step makes the file
  contacts::learn({{std::nullopt, "ann@x.org"}, {std::nullopt, "bob@x.org"}}, 1, {});
  contacts::learn({{std::nullopt, "bob@x.org"}}, 1, {});
  const std::string log = read_raw(journal());
  const contacts::Map whole = *on_disk();
  // This rebuilds a crash between the replace and the removal. Replaying the journal over a file
  // that already holds it must not add the counts a second time.
  ASSERT_TRUE(store::write_json(file(), whole).ok());
  std::ofstream(journal(), std::ios::binary | std::ios::trunc) << log;
  EXPECT_EQ(on_disk(), whole);

  // Cutting 3 bytes spoils the last line, bob's second use. The line before it still sets ann to
  // count 2 and bob to count 1, which are the values checked below.
  std::filesystem::resize_file(journal(), log.size() - 3);
  ASSERT_TRUE(store::write_json(file(), contacts::Map{{"ann@x.org", whole.at("ann@x.org")}}).ok());
  {
    std::lock_guard g(contacts::BOOK.mutex);
    contacts::BOOK.map.reset();  // as after a start
  }
  EXPECT_EQ(contacts::book().map().at("ann@x.org"), whole.at("ann@x.org"));
  EXPECT_EQ(contacts::book().map().at("bob@x.org").count, 1u);
  // After a damaged journal, the next step writes the whole book and removes the journal.
  contacts::learn({{std::nullopt, "cid@x.org"}}, 1, {});
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(on_disk(), contacts::book().map());
}

}  // namespace
