/*
 * Tests reading FETCH, STATUS and BODYSTRUCTURE answers into records. The general parser turns a
 * line into values, and imap::fetched maps a FETCH response onto a Fetched record of UID, size,
 * flags, date, body and structure. The fast flags_line reader must give the same record as the
 * parser for each line it accepts, and must decline every other form so that the parser reads it.
 * The remaining tests cover uid_set's range compression, status_unseen's reading of a STATUS list,
 * has_attachment's walk of a body structure, and body_item's reading of
 * BODY[section]<origin.count> names.
 */
#include "imap/fetched.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "imap/parse.h"
#include "imap/uids.h"

using imap::parse::parse;

namespace {

// Wraps the text as the data line "* X text" so the parser reads it as a single value, and returns
// the first value of that line.
imap::parse::Val val(const std::string& text) {
  auto r = parse("* X " + text + "\r\n");
  EXPECT_TRUE(r);
  return r->as<imap::parse::Data>()->vals.at(0);
}

// Parses one raw line and hands it to imap::fetched, which returns none when the line is not an
// accepted FETCH response.
std::optional<imap::Fetched> fetch(const std::string& line) {
  auto r = parse(line);
  EXPECT_TRUE(r) << line;
  return imap::fetched(*r);
}

TEST(UidSet, Compression) {
  using V = std::vector<std::uint32_t>;
  // Worked example: the input is sorted and deduplicated to 3,4,5,9,10,12. Then 3..5 gives "3:5",
  // 9..10 gives "9:10" and 12 stands alone.
  EXPECT_EQ(imap::uid_set(V{5, 3, 4, 4, 9, 10, 12}), "3:5,9:10,12");
  EXPECT_EQ(imap::uid_set(V{7}), "7");
  EXPECT_EQ(imap::uid_set(V{}), "");
  EXPECT_EQ(imap::uid_set(V{9, 3, 4}), "3:4,9");
  // A run that ends at the largest 32-bit UID still closes as one range.
  EXPECT_EQ(imap::uid_set(V{4294967295u, 4294967294u, 1}), "1,4294967294:4294967295");
  EXPECT_EQ(imap::uid_set(V{2, 2, 2}), "2");
}

// The UIDs are pushed in descending order, and every third value is left out, so the sort and many
// two-element runs are both exercised. Only the first three runs are compared.
TEST(UidSet, LargeListIsFast) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t i = 200'000; i > 0; --i)
    if (i % 3 != 0) uids.push_back(i);
  const std::string s = imap::uid_set(uids);
  EXPECT_EQ(s.substr(0, 12), "1:2,4:5,7:8,");
}

TEST(Fetched, ItemsInAnyOrderAndCase) {
  // Item names match in any case, and flags are stored lowercased, so \FLAGGED becomes \flagged.
  // Items that are absent stay empty.
  auto f = fetch("* 3 FETCH (flags (\\Seen $Forwarded \\FLAGGED) uid 42 rfc822.size 1234)\r\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->uid, 42u);
  EXPECT_EQ(f->size, 1234u);
  EXPECT_EQ(f->flags, (std::set<std::string>{"\\seen", "$forwarded", "\\flagged"}));
  EXPECT_FALSE(f->internaldate);
  EXPECT_FALSE(f->body);
  EXPECT_FALSE(f->bodystructure);
}

// FLAGS drops NIL and the list (x) but keeps the quoted "q". The non-numeric RFC822.SIZE leaves
// size at 0. Of the two BODY items, a 4-byte literal and a quoted string, the later one wins, so
// body is "second". The body structure is kept as its raw list of 8 values.
TEST(Fetched, AllItems) {
  auto r = parse(
      "* 1 FETCH (UID 7 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" FLAGS (\\Seen NIL (x) \"q\") "
      "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1) RFC822.SIZE x "
      "BODY[HEADER.FIELDS (SUBJECT)] {4}\r\nab\r\n BODY[TEXT] \"second\")\r\n");
  ASSERT_TRUE(r);
  const auto copy = imap::fetched(*r);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->uid, 7u);
  EXPECT_EQ(copy->internaldate, "17-Jul-1996 02:44:25 -0700");
  EXPECT_EQ(copy->flags, (std::set<std::string>{"\\seen", "q"}));
  EXPECT_EQ(copy->size, 0u);
  EXPECT_EQ(copy->body, "second");
  ASSERT_TRUE(copy->bodystructure);
  EXPECT_EQ(copy->bodystructure->list()->size(), 8u);
  // The rvalue form gives the same record.
  EXPECT_EQ(imap::fetched(std::move(*r)), copy);
}

// The record needs a UID from 1 to 4294967295 and atom keys. These lines break that, or have an
// empty or missing item list, are not a FETCH, lack a message number, or are tagged.
TEST(Fetched, RejectedResponses) {
  const char* none[] = {
      "* 1 FETCH (FLAGS (\\Seen) RFC822.SIZE 3)\r\n",  // no UID
      "* 1 FETCH (UID 0)\r\n",
      "* 1 FETCH (UID 4294967296)\r\n",
      "* 1 FETCH (UID x)\r\n",
      "* 1 FETCH (UID 5 (X) 1)\r\n",  // a key that is a list
      "* 1 FETCH (UID 5 NIL 1)\r\n",  // a key that is NIL
      "* 1 FETCH ()\r\n",
      "* 1 FETCH UID 5\r\n",
      "* 1 FETCH\r\n",
      "* 1 EXISTS (UID 5)\r\n",
      "* FETCH (UID 5)\r\n",
      "a1 OK (UID 5)\r\n",
  };
  for (const char* line : none) EXPECT_FALSE(fetch(line)) << line;
}

TEST(Fetched, EdgeValues) {
  // FLAGS given as a bare atom rather than a list yields no flags. The trailing UID key with no
  // value leaves the earlier UID in place.
  auto f = fetch("* 1 FETCH (UID 4294967295 BODY[] NIL FLAGS \\Seen BODY[1] \"x\" INTERNALDATE NIL UID)\r\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->uid, 4294967295u);
  EXPECT_EQ(f->body, "x");
  EXPECT_TRUE(f->flags.empty());
  EXPECT_FALSE(f->internaldate);

  // A later NIL body clears a body that an earlier item set.
  auto nil_body = fetch("* 1 FETCH (UID 2 BODY[] \"a\" BODY[] NIL)\r\n");
  ASSERT_TRUE(nil_body);
  EXPECT_FALSE(nil_body->body);

  // A second FLAGS item replaces the first set instead of merging with it.
  auto flags_replaced = fetch("* 1 FETCH (UID 2 FLAGS (\\A) FLAGS (\\B))\r\n");
  EXPECT_EQ(flags_replaced->flags, (std::set<std::string>{"\\b"}));
}

// The record the fast reader reads from a flags line; none when it leaves the line to the parser.
std::optional<imap::Fetched> flags_line(std::string_view line) {
  // Turns flags_line's success flag into an optional record, so it can be compared directly with
  // fetch.
  imap::Fetched rec;
  if (!imap::flags_line(line, rec)) return std::nullopt;
  return rec;
}

// The flags lines read without the general parser give what the parser's record gives; every other form is
// left to the parser.
TEST(FlagsLine, ReadsTheCommonFormsAsTheParserDoesAndLeavesTheRest) {
  // Accepted forms use single blanks, atoms only and a CRLF ending, and carry only UID and FLAGS
  // items. Leading zeros in the UID are allowed, and folding flags to lowercase merges \SEEN with
  // \seen.
  const char* read[] = {
      "* 1 FETCH (UID 40 FLAGS (\\Seen))\r\n",
      "* 12 FETCH (FLAGS (\\Seen \\Flagged $Forwarded NonJunk) UID 4294967295)\r\n",
      "* 3 fetch (uid 7 flags ())\r\n",
      "* 4 FETCH (UID 8)\r\n",
      "* 5 FETCH (UID 9 FLAGS (\\Answered) FLAGS (\\Draft))\r\n",  // the later FLAGS wins
      "* 6 FETCH (UID 1 UID 2 FLAGS (\\SEEN \\seen))\r\n",         // the later UID wins; one flag
      "* 7 FETCH (UID 007 FLAGS ($label1 a.b-c_d+e))\r\n",
  };
  for (const char* line : read) {
    SCOPED_TRACE(line);
    const auto fast = flags_line(line);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast, fetch(line));
  }
  EXPECT_EQ(flags_line("* 6 FETCH (UID 1 UID 2 FLAGS (\\SEEN \\seen))\r\n")->uid, 2u);
  EXPECT_EQ(flags_line("* 5 FETCH (UID 9 FLAGS (\\Answered) FLAGS (\\Draft))\r\n")->flags,
            (std::set<std::string>{"\\draft"}));

  // Each of these forms makes flags_line decline. The reasons are another item, quoted, literal or
  // NIL flags, a non-ASCII or \* flag, doubled or trailing blanks, a bare LF, or a missing, zero
  // or too-large UID. A UID of eleven digits, an unclosed list, a non-FETCH line and a tagged line
  // are declined too.
  const char* left[] = {
      "* 1 FETCH (UID 40 FLAGS (\\Seen) MODSEQ (12345))\r\n",  // another item
      "* 1 FETCH (UID 40 FLAGS (\"quoted\"))\r\n",
      "* 1 FETCH (UID 40 FLAGS (\\Seen {5}\r\n",
      "* 1 FETCH (UID 40 FLAGS NIL)\r\n",
      "* 1 FETCH (UID 40 FLAGS (k\xc3\xa4se))\r\n",  // not ASCII
      "* 1 FETCH (UID 40 FLAGS (\\*))\r\n",
      "* 1 FETCH (UID 40  FLAGS (\\Seen))\r\n",  // two blanks
      "* 1 FETCH (UID 40 FLAGS (\\Seen))\n",     // no CR
      "* 1 FETCH (UID 40 FLAGS (\\Seen)) \r\n",
      "* 1 FETCH (FLAGS (\\Seen))\r\n",  // no UID
      "* 1 FETCH (UID 0 FLAGS (\\Seen))\r\n",
      "* 1 FETCH (UID 4294967296 FLAGS (\\Seen))\r\n",
      "* 1 FETCH (UID 00000000001)\r\n",  // eleven digits
      "* 1 FETCH (UIDX 4)\r\n",
      "* 1 EXISTS\r\n",
      "* 1 FETCH (UID 40 FLAGS (\\Seen)\r\n",  // the list not closed
      "* FETCH (UID 40)\r\n",
      "c1 OK done\r\n",
  };
  for (const char* line : left) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(flags_line(line));
  }
}

// The list is read as key/value pairs, with keys at even places, and the first UNSEEN key decides.
// Its value, atom or quoted, must be a number within 32 bits. A missing value, NIL or a non-list
// gives none.
TEST(StatusUnseen, Pairs) {
  EXPECT_EQ(imap::status_unseen(val("(MESSAGES 3 unseen 5)")), 5u);
  EXPECT_EQ(imap::status_unseen(val("(\"UNSEEN\" \"7\")")), 7u);
  EXPECT_EQ(imap::status_unseen(val("(UNSEEN NIL)")), std::nullopt);
  EXPECT_EQ(imap::status_unseen(val("(UNSEEN 4294967296)")), std::nullopt);
  EXPECT_EQ(imap::status_unseen(val("(UNSEEN 4294967295)")), 4294967295u);
  EXPECT_EQ(imap::status_unseen(val("(UNSEEN x UNSEEN 3)")), std::nullopt);    // the first key decides
  EXPECT_EQ(imap::status_unseen(val("(MESSAGES UNSEEN 3 4)")), std::nullopt);  // keys sit at even places
  EXPECT_EQ(imap::status_unseen(val("(MESSAGES 3)")), std::nullopt);
  EXPECT_EQ(imap::status_unseen(val("(UNSEEN)")), std::nullopt);
  EXPECT_EQ(imap::status_unseen(val("UNSEEN")), std::nullopt);
}

// An attachment is a part with an ATTACHMENT disposition in any case, even without parameters. An
// application part with a "name" parameter key also counts, unless it has an inline disposition or
// too few fields. The word "attachment" alone, or used as a value, does not count.
TEST(HasAttachment, BodyStructures) {
  struct C {
    const char* name;
    const char* structure;
    bool want;
  };
  const C cases[] = {
      {"multipart with attachment disposition",
       "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)"
       "(\"image\" \"png\" NIL NIL NIL \"base64\" 400 NIL (\"ATTACHMENT\" (\"filename\" \"a.png\")) NIL NIL)"
       " \"mixed\" (\"boundary\" \"b\") NIL NIL NIL)",
       true},
      {"attachment disposition without parameters",
       "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL "
       "(\"attachment\" NIL)) \"mixed\")",
       true},
      {"application part with a name, no disposition",
       "(\"APPLICATION\" \"PDF\" (\"NAME\" \"x.pdf\") NIL NIL \"BASE64\" 1000)", true},
      {"application part with a name, inline",
       "(\"application\" \"pdf\" (\"name\" \"x.pdf\") NIL NIL \"base64\" 1000 NIL (\"INLINE\" NIL) NIL)",
       false},
      {"application part without a name",
       "(\"application\" \"pdf\" (\"charset\" \"x\") NIL NIL \"base64\" 1000)", false},
      {"application part with name only as a value",
       "(\"application\" \"pdf\" (\"x\" \"name\") NIL NIL \"base64\" 1000)", false},
      {"application part too short", "(\"application\" \"pdf\" (\"name\" \"x\") NIL NIL \"base64\")", false},
      {"text only", "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 25 1)", false},
      {"html alternative",
       "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) "
       "\"alternative\")",
       false},
      {"attachment word followed by an atom", "(\"attachment\" \"x\")", false},
      {"inline disposition", "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL (\"inline\" NIL)) \"mixed\")",
       false},
      {"not a list", "\"attachment\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(imap::has_attachment(val(c.structure)), c.want) << c.name;
}

}  // namespace

// One reading of a "BODY[section]<origin.count>" item name, for what a command asks and what an answer names.
TEST(ImapBodyItem, NamesAreRead) {
  // The section comes back uppercased, with an optional origin and count. used is the number of
  // characters read: "body.peek[1.mime]<0.128>" is 24 characters, so reading stops before "
  // BODY[3]".
  struct Case {
    const char* text;
    std::optional<imap::BodyItem> item;
    std::size_t used;
  } cases[] = {
      {"BODY[2]", imap::BodyItem{"2", std::nullopt, std::nullopt}, 7},
      {"body.peek[1.mime]<0.128> BODY[3]", imap::BodyItem{"1.MIME", 0, 128}, 24},
      {"BODY[2]<4096>", imap::BodyItem{"2", 4096, std::nullopt}, 13},
      {"BODY.PEEK[HEADER.FIELDS (DATE FROM)]",
       imap::BodyItem{"HEADER.FIELDS (DATE FROM)", std::nullopt, std::nullopt}, 36},
      {"BODY[]", imap::BodyItem{"", std::nullopt, std::nullopt}, 6},
      {"BODY[2", std::nullopt, 0},
      {"BODY[2]<x>", std::nullopt, 0},
      {"BODY[2]<0.>", std::nullopt, 0},
      {"BODYSTRUCTURE", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t used = 0;
    EXPECT_EQ(imap::body_item(c.text, &used), c.item);
    if (c.item) {
      EXPECT_EQ(used, c.used);
    }
  }
  // key() joins the section and the origin as "2<0>".
  EXPECT_EQ(imap::body_item("BODY[2]<0>")->key(), "2<0>");
  // body_item_ending reads an item name only when it ends the text, with at most one blank after
  // it. A prefixed name such as XBODY, or a name followed by another item, gives none.
  EXPECT_EQ(imap::body_item_ending("* 5 FETCH (UID 7 BODY[2]<0> "), (imap::BodyItem{"2", 0, std::nullopt}));
  EXPECT_EQ(imap::body_item_ending("* 5 FETCH (BODY[TEXT]"),
            (imap::BodyItem{"TEXT", std::nullopt, std::nullopt}));
  EXPECT_FALSE(imap::body_item_ending("* 5 FETCH (XBODY[2] "));
  EXPECT_FALSE(imap::body_item_ending("* 5 FETCH (BODY[2] UID 7 "));
}
