// Records and their JSON forms: writing, reading from a data file's text and from a parsed command argument,
// and the readers' messages.
#include <gtest/gtest.h>

#include <unordered_set>

#include "records/model.h"
#include "store/cache.h"

namespace {

// One reading case: the JSON given, and either the record written back (the canonical form) or the reader's
// message. Every case runs both ways: from text and from an already parsed value.
struct Case {
  std::string in;
  // For a success case this is compared with json::write of the record read from text. It may
  // differ from `in`: keys are reordered, null optionals are dropped and defaults are filled in.
  std::string out;  // written form when ok, else the exact error
  bool ok = true;
};

// Builds a success case. `written` differs from the input whenever the input uses the array form,
// unknown keys, nulls or omitted defaults.
Case reads(std::string in, std::string written) {
  return Case{std::move(in), std::move(written), true};
}
// Builds a failure case. Both readers must produce `error` character for character.
Case fails(std::string in, std::string error) {
  return Case{std::move(in), std::move(error), false};
}

// Runs every case through two paths: json::read<T> on the raw text, and json::read_value<T> on a
// value from json::parse. Both must accept or reject alike and give the same message.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto from_text = json::read<T>(c.in);
    auto parsed = json::parse(c.in);
    // ASSERT_* returns from check itself, so a parse failure stops every remaining case in the
    // list, not just this one. Parsing must succeed even for failing cases, because each failure
    // here is about record shape, so both readers see the same input.
    ASSERT_TRUE(parsed) << parsed.error();
    auto from_value = json::read_value<T>(*parsed);
    if (c.ok) {
      ASSERT_TRUE(from_text) << from_text.error();
      ASSERT_TRUE(from_value) << from_value.error();
      // Only the text path's result is written. The next line ties the value path to it through
      // T's operator==, so the canonical text is checked once.
      EXPECT_EQ(json::write(*from_text), c.out);
      EXPECT_TRUE(*from_text == *from_value);
    } else {
      // The streamed expression runs only when the assertion fails, that is, when from_text
      // unexpectedly holds a record. That makes the dereference valid and prints what was read.
      ASSERT_FALSE(from_text) << json::write(*from_text);
      ASSERT_FALSE(from_value);
      // The exact messages matter: both paths must report the same wording, since callers may show
      // either.
      EXPECT_EQ(from_text.error(), c.out);
      EXPECT_EQ(from_value.error(), c.out);
    }
  }
}

// A canonical MessageSummary whose keys are in writer order. The optional from, messageId and
// inReplyTo are absent, so summary_with can splice them in before "to" or "references" and the
// written form stays comparable.
const std::string kSummary =
    R"({"accountId":"a","folder":"INBOX","uid":7,"references":[],"subject":"Hi","to":[],"cc":[],)"
    R"("date":"2024-01-02T03:04:05.000Z","seen":true,"flagged":false,"answered":false,"draft":false,)"
    R"("hasAttachments":false,"size":1234})";

// kSummary with one key's text replaced (or removed when `to` is empty).
std::string summary_with(const std::string& key_value, const std::string& to) {
  // Only the first match is replaced. For example, summary_with(R"("seen":true,)", "") removes the
  // seen key together with its comma, leaving otherwise valid JSON.
  std::string s = kSummary;
  auto at = s.find(key_value);
  // The check is non-fatal. With a missing anchor, `at` is npos, which is past the end, so the
  // replace that follows throws std::out_of_range and ends the test.
  EXPECT_NE(at, std::string::npos) << key_value;
  s.replace(at, key_value.size(), to);
  return s;
}

// The canonical ServerSettings text, reused verbatim as the nested "server" value in the Account
// and AccountInput cases.
const std::string kServer = R"({"imapHost":"imap.example.org","imapPort":993,"imapSecurity":"tls",)"
                            R"("smtpHost":"smtp.example.org","smtpPort":587,"smtpSecurity":"starttls"})";

// ---- messages and folders ----

TEST(MessageRecords, MessageRef) {
  const std::string canonical = R"({"accountId":"a","folder":"INBOX","uid":42})";
  // The array form is positional in field order. Unknown keys are skipped even when nested or
  // repeated, while a repeated known key fails. Keys are case-sensitive, so "AccountId" is unknown
  // and accountId is reported missing. uid is limited to u32: 4294967296 is one past its maximum,
  // and floats and numeric strings are rejected. Three is the exact array length: two elements are
  // too few and four are too many.
  check<model::MessageRef>({
      reads(R"({"accountId":"a","folder":"INBOX","uid":42})", canonical),
      reads(R"(["a","INBOX",42])", canonical),
      reads(R"({"uid":42,"folder":"INBOX","x":{"deep":[1,{"y":null}]},"accountId":"a","x":2})", canonical),
      fails(R"({"accountId":"a","folder":"INBOX","uid":-1})", "invalid value: integer `-1`, expected u32"),
      fails(R"({"accountId":"a","folder":"INBOX","uid":4294967296})",
            "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"accountId":"a","folder":"INBOX","uid":4.5})",
            "invalid type: floating point `4.5`, expected u32"),
      fails(R"({"accountId":"a","folder":"INBOX","uid":"42"})", "invalid type: string \"42\", expected u32"),
      fails(R"({"accountId":"a","folder":"INBOX","uid":null})", "invalid type: null, expected u32"),
      fails(R"({"folder":"INBOX"})", "missing field `accountId`"),
      fails(R"({"accountId":"a","uid":1})", "missing field `folder`"),
      fails(R"({"accountId":"a","folder":"INBOX","accountId":"b","uid":1})", "duplicate field `accountId`"),
      fails(R"({"AccountId":"a","folder":"INBOX","uid":1})", "missing field `accountId`"),
      fails(R"(["a","INBOX"])", "invalid length 2, expected struct MessageRef with 3 elements"),
      fails(R"([])", "invalid length 0, expected struct MessageRef with 3 elements"),
      fails(R"(["a","INBOX",42,1])", "invalid length 4, expected fewer elements in array"),
      fails(R"("a")", "invalid type: string \"a\", expected struct MessageRef"),
      fails(R"(null)", "invalid type: null, expected struct MessageRef"),
      fails(R"(42)", "invalid type: integer `42`, expected struct MessageRef"),
  });
}

// Values under keys the record ignores still go through full JSON validation when read from text.
// Too deep nesting, a trailing comma, invalid UTF-8, a second top-level value and an unterminated
// array are all rejected.
TEST(MessageRecords, IgnoredValuesAreStillCheckedInText) {
  // 200 opening brackets and then 200 closing ones: well-formed, but nested deeper than the reader
  // allows.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto r = json::read<model::MessageRef>(R"({"x":)" + deep + R"(,"accountId":"a","folder":"F","uid":1})");
  ASSERT_FALSE(r);
  // The message is matched by substring rather than exactly, unlike the messages in check.
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
  EXPECT_FALSE(json::read<model::MessageRef>(R"({"x":[1,],"accountId":"a","folder":"F","uid":1})"));
  // The ignored string value holds a byte that is not valid UTF-8.
  EXPECT_FALSE(
      json::read<model::MessageRef>("{\"x\":\"\xFF\",\"accountId\":\"a\",\"folder\":\"F\",\"uid\":1}"));
  // The record itself is complete, but a second JSON value follows it, and that makes the whole
  // input fail.
  EXPECT_FALSE(json::read<model::MessageRef>(R"({"accountId":"a","folder":"F","uid":1} {})"));
  EXPECT_FALSE(json::read<model::MessageRef>(R"(["a","F",1,[)"));
  // JSON whitespace (newline, tab, space, CR) before and after the value is accepted.
  EXPECT_TRUE(json::read<model::MessageRef>("\n\t {\"accountId\":\"a\",\"folder\":\"F\",\"uid\":1}\r\n "));
}

TEST(MessageRecords, MessageRefEqualityIsByteForByte) {
  // MessageRefHash together with MessageRef equality decides which inserts count as duplicates.
  std::unordered_set<model::MessageRef, model::MessageRefHash> set;
  set.insert({"a", "INBOX", 1});
  set.insert({"a", "Inbox", 1});
  set.insert({"a", "INBOX", 1});
  set.insert({"a", "INBOX ", 1});
  set.insert({"b", "INBOX", 1});
  set.insert({"a", "INBOX", 2});
  // Six inserts, one of them an exact repeat of the first, leave five entries. "Inbox" and "INBOX
  // " stay distinct from "INBOX", so there is no case folding or trimming.
  EXPECT_EQ(set.size(), 5u);
  EXPECT_TRUE(set.count({"a", "Inbox", 1}));
}

TEST(MessageRecords, Address) {
  // name is optional: null and absent both write with no name key, while an empty string is kept.
  // The array form has the name first and needs both slots, so ["x@y"] is too short even though
  // name could be null.
  check<model::Address>({
      reads(R"({"address":"x@y"})", R"({"address":"x@y"})"),
      reads(R"({"name":null,"address":"x@y"})", R"({"address":"x@y"})"),
      reads(R"({"name":"","address":"x@y"})", R"({"name":"","address":"x@y"})"),
      reads(R"([null,"x@y"])", R"({"address":"x@y"})"),
      reads(R"(["N","x@y"])", R"({"name":"N","address":"x@y"})"),
      fails(R"(["x@y"])", "invalid length 1, expected struct Address with 2 elements"),
      fails(R"({"name":"N"})", "missing field `address`"),
  });
}

TEST(MessageRecords, FolderAndSpecialUse) {
  // The shared leading fields, ending with a comma so that each case appends its remaining keys
  // and the closing brace.
  const std::string base = R"("path":"A/B","name":"B","delimiter":"/",)";
  // specialUse is read either as a plain string or as a single-key map with a null value, and is
  // always written as a plain string. Variant names are lowercase and exact. An empty map, a
  // non-null map value and a number are each rejected. The array form needs all six slots, with
  // specialUse in fourth place.
  check<model::Folder>({
      reads("{" + base + R"("specialUse":"junk","unseen":3,"selectable":true})",
            "{" + base + R"("specialUse":"junk","unseen":3,"selectable":true})"),
      reads("{" + base + R"("specialUse":null,"unseen":3,"selectable":true})",
            "{" + base + R"("unseen":3,"selectable":true})"),
      reads("{" + base + R"("specialUse":{"junk":null},"unseen":0,"selectable":false})",
            "{" + base + R"("specialUse":"junk","unseen":0,"selectable":false})"),
      reads(R"(["INBOX","INBOX","",null,0,true])",
            R"({"path":"INBOX","name":"INBOX","delimiter":"","unseen":0,"selectable":true})"),
      reads(
          R"(["INBOX","INBOX","","inbox",0,true])",
          R"({"path":"INBOX","name":"INBOX","delimiter":"","specialUse":"inbox","unseen":0,"selectable":true})"),
      fails("{" + base + R"("specialUse":"Inbox","unseen":0,"selectable":true})",
            "unknown variant `Inbox`, expected one of `inbox`, `drafts`, `sent`, `archive`, `junk`, `trash`"),
      fails("{" + base + R"("specialUse":{"Junk":null},"unseen":0,"selectable":true})",
            "unknown variant `Junk`, expected one of `inbox`, `drafts`, `sent`, `archive`, `junk`, `trash`"),
      fails("{" + base + R"("specialUse":{"junk":1},"unseen":0,"selectable":true})",
            "invalid type: integer `1`, expected unit variant"),
      fails("{" + base + R"("specialUse":{},"unseen":0,"selectable":true})",
            "invalid value: map, expected map with a single key"),
      fails("{" + base + R"("specialUse":3,"unseen":0,"selectable":true})",
            "invalid type: integer `3`, expected enum SpecialUse"),
      fails("{" + base + R"("unseen":0,"selectable":"yes"})",
            "invalid type: string \"yes\", expected a boolean"),
      fails(R"(["INBOX","INBOX","",null,0])", "invalid length 5, expected struct Folder with 6 elements"),
      fails(R"(true)", "invalid type: boolean `true`, expected struct Folder"),
  });
  // The whole folder list fails with one bad folder.
  auto list = json::read<std::vector<model::Folder>>(
      R"([{"path":"INBOX","name":"INBOX","delimiter":"/","unseen":0,"selectable":true},)"
      R"({"path":"X","name":"X","delimiter":"/","specialUse":"Trash","unseen":0,"selectable":true}])");
  // Reading the vector fails as a whole on its second element. The message is the element's own,
  // with no position added.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "unknown variant `Trash`, expected one of `inbox`, `drafts`, `sent`, `archive`, `junk`, `trash`");
}

// A null from is written as absent. size holds up to the u64 maximum. to is a required list, so
// null there fails. The array form needs all 17 slots in writer order, with null standing in for
// the absent messageId, inReplyTo and from.
TEST(MessageRecords, MessageSummary) {
  check<model::MessageSummary>({
      reads(kSummary, kSummary),
      reads(summary_with(R"("to":[])", R"("from":null,"to":[])"), kSummary),
      reads(summary_with(R"("references":[])",
                         R"("messageId":"<m@x>","inReplyTo":"<p@x>","references":["<p@x>","<q@x>"])"),
            summary_with(R"("references":[])",
                         R"("messageId":"<m@x>","inReplyTo":"<p@x>","references":["<p@x>","<q@x>"])")),
      reads(
          summary_with(R"("to":[])", R"("from":{"name":"Ann","address":"ann@x"},"to":[{"address":"b@x"}])"),
          summary_with(R"("to":[])", R"("from":{"name":"Ann","address":"ann@x"},"to":[{"address":"b@x"}])")),
      reads(summary_with(R"("size":1234)", R"("size":18446744073709551615)"),
            summary_with(R"("size":1234)", R"("size":18446744073709551615)")),
      reads(
          R"(["a","INBOX",7,null,null,[],"Hi",null,[],[],"2024-01-02T03:04:05.000Z",true,false,false,false,)"
          R"(false,1234])",
          kSummary),
      fails(summary_with(R"("to":[],)", ""), "missing field `to`"),
      fails(summary_with(R"("seen":true,)", ""), "missing field `seen`"),
      fails(summary_with(R"("to":[])", R"("to":[{"name":"x"}])"), "missing field `address`"),
      fails(summary_with(R"("seen":true)", R"("seen":true,"seen":false)"), "duplicate field `seen`"),
      fails(summary_with(R"("to":[])", R"("to":null)"), "invalid type: null, expected a sequence"),
      fails(
          R"(["a","INBOX",7,null,null,[],"Hi",null,[],[],"2024-01-02T03:04:05.000Z",true,false,false,false,)"
          R"(false])",
          "invalid length 16, expected struct MessageSummary with 17 elements"),
  });
}

// Written keys follow member order. The positional initializer sets hasMore to false and fromCache
// to true.
TEST(MessageRecords, MessagePageIsWrittenInOrder) {
  model::MessagePage page{"INBOX", 0, {}, false, true};
  EXPECT_EQ(json::write(page),
            R"({"folder":"INBOX","total":0,"messages":[],"hasMore":false,"fromCache":true})");
  // kSummary is known to read, as the MessageSummary test shows. Appending its record should
  // reproduce its exact text inside "messages".
  page.messages.push_back(*json::read<model::MessageSummary>(kSummary));
  page.total = 1;
  EXPECT_EQ(json::write(page), R"({"folder":"INBOX","total":1,"messages":[)" + kSummary +
                                   R"(],"hasMore":false,"fromCache":true})");
}

TEST(MessageRecords, AttachmentInfoAndMessageDetail) {
  const std::string att = R"({"index":0,"filename":"a.png","contentType":"image/png","size":10})";
  check<model::AttachmentInfo>({
      reads(att, att),
      reads(R"([1,"a.png","image/png",10,"data:image/png;base64,AA=="])",
            R"({"index":1,"filename":"a.png","contentType":"image/png","size":10,)"
            R"("preview":"data:image/png;base64,AA=="})"),
      fails(R"([1,"a.png","image/png",10])",
            "invalid length 4, expected struct AttachmentInfo with 5 elements"),
  });
  // A detail with no from, messageId, inReplyTo, html or text; its only attachment is att.
  const std::string detail =
      R"({"accountId":"a","folder":"INBOX","uid":7,"subject":"S","to":[],"cc":[],"bcc":[],"replyTo":[],)"
      R"("date":"2024-01-02T03:04:05.000Z","references":[],"hasRemoteContent":false,"attachments":[)" +
      att + R"(],"flagged":true,"draft":false})";
  const std::string full =
      R"({"accountId":"a","folder":"INBOX","uid":7,"subject":"S","from":{"address":"f@x"},"to":[],"cc":[],)"
      R"("bcc":[],"replyTo":[{"name":"R","address":"r@x"}],"date":"2024-01-02T03:04:05.000Z",)"
      R"("messageId":"<m>","inReplyTo":"<i>","references":["<i>"],"html":"<p>x</p>","text":"x",)"
      R"("hasRemoteContent":true,"attachments":[],"flagged":false,"draft":true})";
  std::string without_flagged = detail;
  // 15 is the length of `"flagged":true,`, so the key and its comma go together and the JSON stays
  // valid.
  without_flagged.replace(without_flagged.find(R"("flagged":true,)"), 15, "");
  std::string with_seen = detail;
  // Inserts a "seen" key right after the opening brace. MessageDetail has no such field, so
  // reading drops it and the written form equals detail.
  with_seen.insert(1, R"("seen":true,)");
  // Unlike AttachmentInfo's preview, the absent html and text are optional views: they are omitted
  // when written rather than written as null. The array form needs all 19 slots.
  check<model::MessageDetail>({
      reads(detail, detail),  // no "html" and no "text" key when the views are absent
      reads(full, full),
      reads(with_seen, detail),
      fails(without_flagged, "missing field `flagged`"),
      fails(R"(["a","INBOX",7])", "invalid length 3, expected struct MessageDetail with 19 elements"),
      fails(R"("x")", "invalid type: string \"x\", expected struct MessageDetail"),
  });
}

// ---- accounts and settings ----

TEST(AccountRecords, ServerSettingsAndIdentity) {
  // Security is read from a string or a single-key map and written as a string; only lowercase tls
  // and starttls exist. Ports are u16, so 70000 and -1 fail, and 993.0 fails as a float even
  // though it is whole.
  check<model::ServerSettings>({
      reads(kServer, kServer),
      reads(R"(["imap.example.org",993,"tls","smtp.example.org",587,"starttls"])", kServer),
      reads(R"(["imap.example.org",993,{"tls":null},"smtp.example.org",587,"starttls"])", kServer),
      fails(R"(["imap.example.org",993,"tls","smtp.example.org",587])",
            "invalid length 5, expected struct ServerSettings with 6 elements"),
      fails(R"(["imap.example.org",993,"TLS","smtp.example.org",587,"starttls"])",
            "unknown variant `TLS`, expected `tls` or `starttls`"),
      fails(R"(["imap.example.org",993,"none","smtp.example.org",587,"starttls"])",
            "unknown variant `none`, expected `tls` or `starttls`"),
      fails(R"(["imap.example.org",70000,"tls","smtp.example.org",587,"starttls"])",
            "invalid value: integer `70000`, expected u16"),
      fails(R"(["imap.example.org",-1,"tls","smtp.example.org",587,"starttls"])",
            "invalid value: integer `-1`, expected u16"),
      fails(R"(["imap.example.org",993.0,"tls","smtp.example.org",587,"starttls"])",
            "invalid type: floating point `993.0`, expected u16"),
      fails(R"(1)", "invalid type: integer `1`, expected struct ServerSettings"),
  });
  // Unlike Address.name, Identity.name is a required non-null string, though it may be empty.
  check<model::Identity>({
      reads(R"({"name":"","address":"a@x"})", R"({"name":"","address":"a@x"})"),
      fails(R"({"address":"a@x"})", "missing field `name`"),
      fails(R"({"name":null,"address":"a@x"})", "invalid type: null, expected a string"),
      fails(R"(["n"])", "invalid length 1, expected struct Identity with 2 elements"),
  });
}

TEST(AccountRecords, Account) {
  // No closing brace, so each case appends either "}" or extra keys after the server value.
  const std::string head = R"("id":"acc1","name":"Ann","email":"ann@example.org","server":)" + kServer;
  // What reading fills in when color, signature, aliases and notify are left out.
  const std::string defaulted = "{" + head + R"(,"color":"","signature":"","aliases":[],"notify":true})";
  // The array form may stop after server (4 slots) or after color (5), with the rest defaulted.
  // Three slots fail because server has no default, and nine are too many. Defaulted fields are
  // not nullable: null color or notify is a type error.
  check<model::Account>({
      reads("{" + head + "}", defaulted),
      reads(R"({"x":1,)" + head + "}", defaulted),
      reads("{" + head +
                R"(,"color":"#aabbcc","signature":"--","aliases":[{"name":"A","address":"a@x"}],)"
                R"("notify":false})",
            "{" + head +
                R"(,"color":"#aabbcc","signature":"--","aliases":[{"name":"A","address":"a@x"}],)"
                R"("notify":false})"),
      reads(R"(["acc1","Ann","ann@example.org",)" + kServer + "]", defaulted),
      reads(R"(["acc1","Ann","ann@example.org",)" + kServer + R"(,"#123456"])",
            "{" + head + R"(,"color":"#123456","signature":"","aliases":[],"notify":true})"),
      fails(R"({"id":"acc1","name":"Ann","email":"ann@example.org"})", "missing field `server`"),
      fails("{" + head + R"(,"color":null})", "invalid type: null, expected a string"),
      fails("{" + head + R"(,"notify":null})", "invalid type: null, expected a boolean"),
      fails("{" + head + R"(,"aliases":[{"name":"A","address":"a@x"},{"name":"B"}]})",
            "missing field `address`"),
      fails(R"(["acc1","Ann","ann@example.org"])",
            "invalid length 3, expected struct Account with 8 elements"),
      fails(R"(["acc1","Ann","ann@example.org",)" + kServer + R"(,"","",[],true,1])",
            "invalid length 9, expected fewer elements in array"),
  });
  // One bad account makes the whole list unreadable.
  auto list = json::read<std::vector<model::Account>>("[" + defaulted + ",{" + head + R"(,"notify":"no"}])");
  ASSERT_FALSE(list);
  // The list error is the bad element's message alone.
  EXPECT_EQ(list.error(), "invalid type: string \"no\", expected a boolean");
}

TEST(AccountRecords, AccountInputAndUpdate) {
  // password is required. An incomplete nested server reports the inner missing key, here
  // imapPort, the first required key after imapHost.
  check<model::AccountInput>({
      reads(R"({"name":"N","email":"e@x","password":"p","server":)" + kServer + "}",
            R"({"name":"N","email":"e@x","password":"p","server":)" + kServer + "}"),
      fails(R"({"name":"N","email":"e@x","server":)" + kServer + "}", "missing field `password`"),
      fails(R"(["N","e@x","p"])", "invalid length 3, expected struct AccountInput with 4 elements"),
      fails(R"({"name":"N","email":"e@x","password":"p","server":{"imapHost":"h"}})",
            "missing field `imapPort`"),
  });
  // Every AccountUpdate field is optional. Null equals absent, and absent fields are not written.
  // Its array form still needs all five slots, nulls included.
  check<model::AccountUpdate>({
      reads(R"({})", R"({})"),
      reads(R"({"color":null})", R"({})"),
      reads(R"({"name":"N","color":"#000000","signature":"","aliases":[],"notify":false})",
            R"({"name":"N","color":"#000000","signature":"","aliases":[],"notify":false})"),
      reads(R"([null,null,null,[{"name":"","address":"a@x"}],null])",
            R"({"aliases":[{"name":"","address":"a@x"}]})"),
      fails(R"([null,null,null,null])", "invalid length 4, expected struct AccountUpdate with 5 elements"),
      fails(R"({"aliases":[{"name":"","address":"a@x"},{"address":"b@x"}]})", "missing field `name`"),
      fails(R"("x")", "invalid type: string \"x\", expected struct AccountUpdate"),
  });
  auto update = json::read<model::AccountUpdate>("{}");
  ASSERT_TRUE(update);
  // Reading "{}" yields exactly a default-constructed update, so an empty update changes nothing.
  EXPECT_EQ(*update, model::AccountUpdate{});
}

TEST(AccountRecords, SettingsAndPatch) {
  // The written defaults: theme system, conversations on, autostart off, closeToTray on.
  const std::string defaults =
      R"({"theme":"system","conversations":true,"autostart":false,"closeToTray":true})";
  // Every Settings field has a default, so {} and [] both read. A short array fills leading fields
  // only, for example ["dark",false] sets theme and conversations. theme is not nullable, and more
  // than four slots is too many.
  check<model::Settings>({
      reads("{}", defaults),
      reads("[]", defaults),
      reads(R"({"theme":"dark"})",
            R"({"theme":"dark","conversations":true,"autostart":false,"closeToTray":true})"),
      reads(R"({"theme":"light","extra":[1,2],"closeToTray":false})",
            R"({"theme":"light","conversations":true,"autostart":false,"closeToTray":false})"),
      reads(R"(["dark",false])",
            R"({"theme":"dark","conversations":false,"autostart":false,"closeToTray":true})"),
      fails(R"({"theme":"dark","theme":"light"})", "duplicate field `theme`"),
      fails(R"({"theme":"Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"),
      fails(R"({"theme":null})", "invalid type: null, expected enum Theme"),
      fails(R"(["dark",true,false,true,1])", "invalid length 5, expected fewer elements in array"),
      fails(R"(null)", "invalid type: null, expected struct Settings"),
  });
  // Every SettingsPatch field is optional, and null is treated as absent. Unlike Settings, the
  // array form needs all four slots, so [] fails.
  check<model::SettingsPatch>({
      reads("{}", "{}"),
      reads(R"({"theme":null,"autostart":true})", R"({"autostart":true})"),
      reads(R"({"theme":{"dark":null}})", R"({"theme":"dark"})"),
      reads(R"(["light",null,null,false])", R"({"theme":"light","closeToTray":false})"),
      fails(R"([])", "invalid length 0, expected struct SettingsPatch with 4 elements"),
      fails(R"({"conversations":1})", "invalid type: integer `1`, expected a boolean"),
  });
}

// ---- drafts ----

TEST(DraftRecords, Draft) {
  // What ["d1","a"] or {"id":"d1","accountId":"a"} expands to. The optional text, inReplyTo,
  // references, replyToRef and serverRef are absent.
  const std::string minimal =
      R"({"id":"d1","accountId":"a","from":"","to":[],"cc":[],"bcc":[],"subject":"","html":"",)"
      R"("attachments":[],"updatedAt":0})";
  // Here "to" holds one string containing a comma, and it is kept as a single element. An empty
  // references list is written because it is present, and updatedAt may be negative.
  const std::string full =
      R"({"id":"d1","accountId":"a","from":"me@x","to":["b@x, c@x"],"cc":["d@x"],"bcc":["e@x"],)"
      R"("subject":"S","html":"<p>h</p>","text":"t","inReplyTo":"<i>","references":[],)"
      R"("replyToRef":{"accountId":"a","folder":"INBOX","uid":5},)"
      R"("attachments":[{"filename":"f.txt","size":3,"path":"/tmp/f.txt"},)"
      R"({"filename":"g.pdf","size":4,"source":{"accountId":"a","folder":"INBOX","uid":5,"index":1}},)"
      R"({"filename":"h","size":0}],)"
      R"("serverRef":{"accountId":"a","folder":"Drafts","uid":9},"updatedAt":-5})";
  // id and accountId are required, and everything else defaults. A miscapitalised "Subject" is
  // ignored. Null text drops out, but empty text is kept. html is defaulted but not nullable.
  // updatedAt spans i64, down to its minimum. Errors inside replyToRef or an attachment source
  // surface unchanged. The array form has 15 slots.
  check<model::Draft>({
      reads(R"({"id":"d1","accountId":"a"})", minimal),
      reads(R"(["d1","a"])", minimal),
      reads(full, full),
      reads(R"({"id":"d1","accountId":"a","text":null,"Subject":"ignored"})", minimal),
      reads(
          R"({"id":"d1","accountId":"a","text":""})",
          R"({"id":"d1","accountId":"a","from":"","to":[],"cc":[],"bcc":[],"subject":"","html":"","text":"",)"
          R"("attachments":[],"updatedAt":0})"),
      reads(R"(["d1","a","me",["t"],[],[],"s","h",null,null,null,null,[],null,17])",
            R"({"id":"d1","accountId":"a","from":"me","to":["t"],"cc":[],"bcc":[],"subject":"s","html":"h",)"
            R"("attachments":[],"updatedAt":17})"),
      reads(R"({"id":"d1","accountId":"a","updatedAt":-9223372036854775808})",
            R"({"id":"d1","accountId":"a","from":"","to":[],"cc":[],"bcc":[],"subject":"","html":"",)"
            R"("attachments":[],"updatedAt":-9223372036854775808})"),
      fails(R"({"id":"d1","accountId":"a","html":null})", "invalid type: null, expected a string"),
      fails(R"({"accountId":"a"})", "missing field `id`"),
      fails(R"({})", "missing field `id`"),
      fails(R"({"id":"d1","accountId":"a","subject":"x","subject":"y"})", "duplicate field `subject`"),
      fails(R"({"id":"d1","accountId":"a","updatedAt":1.5})",
            "invalid type: floating point `1.5`, expected i64"),
      fails(R"(["d1"])", "invalid length 1, expected struct Draft with 15 elements"),
      fails(R"(["d1","a","me",["t"],[],[],"s","h",null,null,null,null,[],null,17,0])",
            "invalid length 16, expected fewer elements in array"),
      fails(R"({"id":"d1","accountId":"a","replyToRef":{"accountId":"a","folder":"INBOX"}})",
            "missing field `uid`"),
      fails(R"({"id":"d1","accountId":"a","attachments":[{"filename":"x","size":1,"source":)"
            R"({"accountId":"a","folder":"F","uid":4294967296,"index":0}}]})",
            "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"id":"d1","accountId":"a","attachments":[{"filename":"x","size":1,"source":)"
            R"({"accountId":"a","folder":"F","uid":-1,"index":0}}]})",
            "invalid value: integer `-1`, expected u32"),
      fails(R"(5)", "invalid type: integer `5`, expected struct Draft"),
  });
}

TEST(DraftRecords, Attachments) {
  // filename and size are required. path and source may be null, absent, or left off the end of
  // the array, but the array holds no more than four slots.
  check<model::OutgoingAttachment>({
      reads(R"({"filename":"x","size":1})", R"({"filename":"x","size":1})"),
      reads(R"({"filename":"x","size":1,"path":null,"source":null})", R"({"filename":"x","size":1})"),
      reads(R"(["x",1])", R"({"filename":"x","size":1})"),
      reads(R"(["x",1,"/p"])", R"({"filename":"x","size":1,"path":"/p"})"),
      fails(R"({"size":1})", "missing field `filename`"),
      fails(R"({"filename":"x"})", "missing field `size`"),
      fails(R"(["x"])", "invalid length 1, expected struct OutgoingAttachment with 4 elements"),
      fails(R"(["x",1,null,null,null])", "invalid length 5, expected fewer elements in array"),
      fails(R"("x")", "invalid type: string \"x\", expected struct OutgoingAttachment"),
  });
  // All four AttachmentSource fields are required, in both the object and the array form.
  check<model::AttachmentSource>({
      reads(R"(["a","F",1,2])", R"({"accountId":"a","folder":"F","uid":1,"index":2})"),
      fails(R"({"index":1})", "missing field `accountId`"),
      fails(R"({"accountId":"a","folder":"F","uid":1})", "missing field `index`"),
      fails(R"(["a","F",1])", "invalid length 3, expected struct AttachmentSource with 4 elements"),
      fails(R"(false)", "invalid type: boolean `false`, expected struct AttachmentSource"),
  });
}

// ---- address book and folder cache ----

TEST(StoredRecords, Contact) {
  // Input key order is free; written order is name, address, count, lastUsed. count reaches the
  // u32 maximum, and lastUsed may be negative. Because name comes first in the array, ["a@x",1,2]
  // shifts every field and reads 1 as the address.
  check<model::Contact>({
      reads(R"({"lastUsed":5,"count":2,"address":"a@x","name":"A"})",
            R"({"name":"A","address":"a@x","count":2,"lastUsed":5})"),
      reads(R"({"name":null,"address":"a@x","count":4294967295,"lastUsed":-1})",
            R"({"address":"a@x","count":4294967295,"lastUsed":-1})"),
      reads(R"([null,"a@x",1,2])", R"({"address":"a@x","count":1,"lastUsed":2})"),
      fails(R"(["A","a@x",1])", "invalid length 3, expected struct Contact with 4 elements"),
      fails(R"(["a@x",1,2])", "invalid type: integer `1`, expected a string"),
      fails(R"([null,"a@x",1,2,3])", "invalid length 5, expected fewer elements in array"),
      fails(R"({"address":"a@x","count":1})", "missing field `lastUsed`"),
      fails(R"({"address":"a@x","count":1,"count":2,"lastUsed":0})", "duplicate field `count`"),
      fails(R"({"address":"a@x","count":4294967296,"lastUsed":0})",
            "invalid value: integer `4294967296`, expected u32"),
  });
  // std::map sorts by key, so a@x is written before b@x even though b@x comes first here.
  std::map<std::string, model::Contact> book{{"b@x", {std::nullopt, "b@x", 1, 2}},
                                             {"a@x", {"A", "a@x", 3, 4}}};
  const std::string text = json::write(book);
  // The map becomes a JSON object keyed by map key, and the contact with no name omits its name
  // key.
  EXPECT_EQ(text, R"({"a@x":{"name":"A","address":"a@x","count":3,"lastUsed":4},)"
                  R"("b@x":{"address":"b@x","count":1,"lastUsed":2}})");
  auto back = json::read<std::map<std::string, model::Contact>>(text);
  ASSERT_TRUE(back) << back.error();
  // The whole address book survives writing and reading unchanged.
  EXPECT_EQ(*back, book);
}

TEST(StoredRecords, FolderCache) {
  // A cache holding no messages. Every one of the five fields is required.
  const std::string empty = R"({"uidValidity":1,"highestUid":9,"messages":[],"total":4,"hasMore":true})";
  // Unknown keys are skipped. A bad summary inside messages fails the whole cache with the
  // summary's own message. The array form needs exactly five slots.
  check<cache::FolderCache>({
      reads(empty, empty),
      reads(R"({"uidValidity":1,"highestUid":9,"messages":[)" + kSummary + R"(],"total":4,"hasMore":true})",
            R"({"uidValidity":1,"highestUid":9,"messages":[)" + kSummary + R"(],"total":4,"hasMore":true})"),
      reads(R"([1,9,[],4,true])", empty),
      reads(R"({"x":null,"uidValidity":1,"highestUid":9,"messages":[],"total":4,"hasMore":true})", empty),
      fails(R"({"uidValidity":1,"highestUid":9,"messages":[],"total":4})", "missing field `hasMore`"),
      fails(R"({"messages":[],"total":4})", "missing field `uidValidity`"),
      fails(R"({"uidValidity":1,"uidValidity":1,"highestUid":9,"messages":[],"total":4,"hasMore":true})",
            "duplicate field `uidValidity`"),
      fails(R"({"uidValidity":1,"highestUid":9,"messages":[)" + summary_with(R"("to":[],)", "") +
                R"(],"total":4,"hasMore":true})",
            "missing field `to`"),
      fails(R"([1,9,[],4])", "invalid length 4, expected struct FolderCache with 5 elements"),
      fails(R"([1,9,[],4,true,0])", "invalid length 6, expected fewer elements in array"),
      fails(R"("cache")", "invalid type: string \"cache\", expected struct FolderCache"),
  });
}

// ---- operations and events ----

TEST(OperationRecords, MailEventsAreWrittenWithTypeFirst) {
  using E = model::MailEvent;
  // Pairs an event with its exact written text, used for both writing and reading.
  struct W {
    E event;
    std::string json;
  };
  // The "type" tag comes first, then the variant's fields. OpDone omits error and detail when they
  // are nullopt, and error codes are written in camelCase.
  const W cases[] = {
      {E{E::FolderChanged{"a", "INBOX"}}, R"({"type":"folderChanged","accountId":"a","folder":"INBOX"})"},
      {E{E::NewMail{"a", "INBOX"}}, R"({"type":"newMail","accountId":"a","folder":"INBOX"})"},
      {E{E::OpenMessage{{"a", "INBOX", 3}}},
       R"({"type":"openMessage","ref":{"accountId":"a","folder":"INBOX","uid":3}})"},
      {E{E::OpDone{"id-1", model::OpKind::Send, true, std::nullopt, std::nullopt}},
       R"({"type":"opDone","opId":"id-1","kind":"send","ok":true})"},
      {E{E::OpDone{"id-2", model::OpKind::Bulk, false, error::Code::NoFolder, std::nullopt}},
       R"({"type":"opDone","opId":"id-2","kind":"bulk","ok":false,"error":"noFolder"})"},
      {E{E::OpDone{"id-3", model::OpKind::Send, false, error::Code::SmtpRejected, "550 5.1.1 no such user"}},
       R"({"type":"opDone","opId":"id-3","kind":"send","ok":false,"error":"smtpRejected","detail":"550 5.1.1 no such user"})"},
      {E{E::Command{"compose"}}, R"({"type":"command","command":"compose"})"},
  };
  // Each event must write to exactly the given text and read back equal to itself.
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.event), c.json);
    auto back = json::read<E>(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.event);
  }
  // The tag is required. Fields are then checked against the chosen variant, and tags are
  // case-sensitive.
  EXPECT_EQ(json::read<E>(R"({"accountId":"a"})").error(), "missing field `type`");
  EXPECT_EQ(json::read<E>(R"({"type":"newMail","accountId":"a"})").error(), "missing field `folder`");
  EXPECT_EQ(json::read<E>(R"({"type":"NewMail"})").error(),
            "unknown variant `NewMail`, expected one of `folderChanged`, `newMail`, `openMessage`, `opDone`, "
            "`command`");
}

TEST(OperationRecords, PendingOpUndoneAndNames) {
  // opId and delayMs are always written, even when empty or zero.
  EXPECT_EQ(json::write(model::PendingOp{"0f8fad5b-d9cb-469f-a165-70867728950e", 5000}),
            R"({"opId":"0f8fad5b-d9cb-469f-a165-70867728950e","delayMs":5000})");
  EXPECT_EQ(json::write(model::PendingOp{"", 0}), R"({"opId":"","delayMs":0})");
  // An Undone with no draft is an empty object. With a draft, its text is embedded unchanged under
  // "draft".
  EXPECT_EQ(json::write(model::Undone{}), "{}");
  model::Draft d;
  d.id = "d";
  d.account_id = "a";
  EXPECT_EQ(json::write(model::Undone{d}), R"({"draft":)" + json::write(d) + "}");
  // text_name gives the PascalCase names, such as NotSpam, while the JSON tags are camelCase, such
  // as notSpam.
  EXPECT_STREQ(model::text_name(model::OpKind::Send), "Send");
  EXPECT_STREQ(model::text_name(model::OpKind::Bulk), "Bulk");
  EXPECT_STREQ(model::text_name(model::BulkAction::Kind::NotSpam), "NotSpam");
  EXPECT_STREQ(model::text_name(model::BulkAction::Kind::Delete), "Delete");
}

TEST(OperationRecords, BulkAction) {
  // The shared tail of every unknown-kind message.
  const std::string kinds =
      "expected one of `delete`, `archive`, `spam`, `notSpam`, `move`, `seen`, `flagged`";
  // Tagged by "kind": move needs target, and seen and flagged need value; other keys are ignored,
  // even target on notSpam. In the array form the first slot is the tag, and lengths are counted
  // after it, so ["seen"] reports 0 and ["move","a","b"] reports 2. An empty array lacks the tag.
  check<model::BulkAction>({
      reads(R"({"kind":"delete"})", R"({"kind":"delete"})"),
      reads(R"({"kind":"notSpam","target":5})", R"({"kind":"notSpam"})"),
      reads(R"({"kind":"seen","value":true,"extra":1})", R"({"kind":"seen","value":true})"),
      reads(R"({"value":false,"kind":"flagged"})", R"({"kind":"flagged","value":false})"),
      reads(R"({"kind":"move","target":"Archive/2024"})", R"({"kind":"move","target":"Archive/2024"})"),
      reads(R"(["move","Archive/2024"])", R"({"kind":"move","target":"Archive/2024"})"),
      reads(R"(["delete"])", R"({"kind":"delete"})"),
      reads(R"(["seen",false])", R"({"kind":"seen","value":false})"),
      fails(R"({"kind":"move"})", "missing field `target`"),
      fails(R"({"kind":"seen"})", "missing field `value`"),
      fails(R"({"kind":"Delete"})", "unknown variant `Delete`, " + kinds),
      fails(R"({"kind":"move","target":1})", "invalid type: integer `1`, expected a string"),
      fails(R"({"kind":"seen","value":"yes"})", "invalid type: string \"yes\", expected a boolean"),
      fails(R"({"kind":"seen","value":null})", "invalid type: null, expected a boolean"),
      fails(R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"),
      fails(R"({"target":"x"})", "missing field `kind`"),
      fails(R"("delete")", "invalid type: string \"delete\", expected internally tagged enum BulkAction"),
      fails(R"(null)", "invalid type: null, expected internally tagged enum BulkAction"),
      fails(R"([])", "missing field `kind`"),
      fails(R"(["seen"])", "invalid length 0, expected struct variant BulkAction::Seen with 1 element"),
      fails(R"(["move"])", "invalid length 0, expected struct variant BulkAction::Move with 1 element"),
      fails(R"(["flagged"])", "invalid length 0, expected struct variant BulkAction::Flagged with 1 element"),
      fails(R"(["move","a","b"])", "invalid length 2, expected fewer elements in array"),
      fails(R"(["delete",1])", "invalid length 1, expected unit variant BulkAction::Delete"),
      fails(R"(["Move","a"])", "unknown variant `Move`, " + kinds),
  });
}

TEST(OperationRecords, ListOptions) {
  using Opts = std::optional<model::ListOptions>;
  // `want` is checked only when err is null.
  struct C {
    std::string in;
    Opts want;
    const char* err;
  };
  // A top-level null reads as nullopt. Inside an object, cachedOnly defaults to false but is not
  // nullable, and before is an optional u32 up to 4294967295.
  const C cases[] = {
      {"null", std::nullopt, nullptr},
      {"{}", model::ListOptions{false, std::nullopt}, nullptr},
      {R"({"before":null})", model::ListOptions{false, std::nullopt}, nullptr},
      {R"({"cachedOnly":true,"before":77,"x":1})", model::ListOptions{true, 77}, nullptr},
      {R"({"before":4294967295})", model::ListOptions{false, 4294967295u}, nullptr},
      {"[true,null]", model::ListOptions{true, std::nullopt}, nullptr},
      {"[false,5]", model::ListOptions{false, 5}, nullptr},
      {R"({"cachedOnly":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"before":-1})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"before":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"[true]", std::nullopt, "invalid length 1, expected struct ListOptions with 2 elements"},
      {"[]", std::nullopt, "invalid length 1, expected struct ListOptions with 2 elements"},
      {"[true,null,1]", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct ListOptions"},
  };
  // Only the parsed-value path is used, reading the optional wrapper around ListOptions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto parsed = json::parse(c.in);
    ASSERT_TRUE(parsed);
    auto got = json::read_value<Opts>(*parsed);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---- every record type survives a write and a read unchanged ----

template <class T>
void round_trip(const T& v) {
  // Besides equality, writing the read-back value must reproduce the same text, so writing is
  // stable and reading loses nothing.
  const std::string text = json::write(v);
  auto back = json::read<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error();
  EXPECT_TRUE(*back == v) << text;
  EXPECT_EQ(json::write(*back), text);
}

TEST(RoundTrip, EveryRecordType) {
  // The strings hold a quote, a backslash, a newline and multi-byte UTF-8 to exercise escaping,
  // and uid is the u32 maximum.
  const model::MessageRef ref{"a\"\\\n", "Entw\xC3\xBCrfe/\xF0\x9F\x93\x81", 4294967295u};
  const model::Address addr{"Jos\xC3\xA9 \"J\"", "j@x"};
  model::MessageSummary s;
  s.account_id = "a";
  s.folder = "INBOX";
  s.uid = 1;
  s.message_id = "<m>";
  s.references = {"<a>", "<b>"};
  s.subject = "\t";
  s.from = addr;
  s.to = {addr, {std::nullopt, "b@x"}};
  s.date = "2024-01-02T03:04:05.000Z";
  // The chained assignment sets seen, answered and hasAttachments to true together.
  s.seen = s.answered = s.has_attachments = true;
  s.size = 18446744073709551615ULL;
  model::MessageDetail d;
  d.account_id = "a";
  d.uid = 2;
  d.html = "<b>\xE2\x82\xAC</b>";
  // An empty text must stay present after the round trip, distinct from absent.
  d.text = "";
  d.reply_to = {addr};
  // One attachment without a preview and one with a preview.
  d.attachments = {{0, "a", "text/plain", 1, std::nullopt}, {1, "b.png", "image/png", 2, "data:x"}};
  d.draft = true;
  // Ports at the u16 bounds, 65535 and 0, with IMAP and SMTP security swapped from kServer.
  model::ServerSettings server{"h", 65535, model::Security::Starttls, "s", 0, model::Security::Tls};
  model::Account account{"id", "n", "e", server, "#fff", "sig", {{"", "x@y"}}, false};
  model::Draft draft;
  draft.id = "d";
  draft.account_id = "a";
  draft.to = {"x", "y"};
  draft.text = "t";
  // An empty references list is present and must not collapse to absent.
  draft.references = std::vector<std::string>{};
  draft.reply_to_ref = ref;
  draft.server_ref = model::MessageRef{"a", "Drafts", 0};
  draft.attachments = {{"f", 1, "/p", model::AttachmentSource{"a", "f", 1, 2}},
                       {"g", 0, std::nullopt, std::nullopt}};
  // updatedAt at the i64 minimum.
  draft.updated_at = INT64_MIN;

  round_trip(ref);
  round_trip(addr);
  round_trip(model::Folder{"A.B", "B", ".", model::SpecialUse::Trash, 5, true});
  round_trip(model::Folder{"A", "A", "", std::nullopt, 0, false});
  round_trip(s);
  // Default-constructed records must survive the round trip too.
  round_trip(model::MessageSummary{});
  round_trip(model::MessagePage{"f", 3, {s, s}, true, false});
  round_trip(d);
  round_trip(model::MessageDetail{});
  round_trip(server);
  round_trip(model::Identity{"n", "a"});
  round_trip(account);
  round_trip(model::AccountInput{"n", "e", "p\xC3\xA4ss", server});
  round_trip(model::AccountUpdate{});
  round_trip(model::AccountUpdate{"n", "c", "s", std::vector<model::Identity>{}, true});
  for (auto t : {model::Theme::System, model::Theme::Light, model::Theme::Dark})
    round_trip(model::Settings{t, false, true, false});
  round_trip(model::SettingsPatch{});
  round_trip(model::SettingsPatch{model::Theme::Dark, true, false, true});
  round_trip(draft);
  round_trip(model::Draft{});
  round_trip(model::Contact{"n", "a@x", 4294967295u, INT64_MAX});
  round_trip(model::Contact{std::nullopt, "", 0, 0});
  round_trip(model::PendingOp{"x", 5000});
  round_trip(model::Undone{});
  round_trip(model::Undone{draft});
  // BulkAction::of builds the kinds that carry no field; move, seen and flagged use their own
  // builders because they carry one.
  for (auto k : {model::BulkAction::Kind::Delete, model::BulkAction::Kind::Archive,
                 model::BulkAction::Kind::Spam, model::BulkAction::Kind::NotSpam})
    round_trip(model::BulkAction::of(k));
  round_trip(model::BulkAction::move("X"));
  round_trip(model::BulkAction::seen(true));
  round_trip(model::BulkAction::flagged(false));
  round_trip(model::ListOptions{});
  round_trip(model::ListOptions{true, 0});
  round_trip(model::MailEvent{
      model::MailEvent::OpDone{"i", model::OpKind::Bulk, false, error::Code::Unknown, std::nullopt}});
  // Each SpecialUse value also round-trips on its own, outside a Folder.
  for (auto u : {model::SpecialUse::Inbox, model::SpecialUse::Drafts, model::SpecialUse::Sent,
                 model::SpecialUse::Archive, model::SpecialUse::Junk, model::SpecialUse::Trash})
    round_trip(u);
  round_trip(cache::FolderCache{7, 8, {s}, 9, true});
  // Vectors of records, including an empty one.
  round_trip(std::vector<model::Account>{account, account});
  round_trip(std::vector<model::Folder>{});
}

TEST(RoundTrip, InvalidUtf8IsRepairedOnWrite) {
  model::MessageSummary s;
  // The rest of the summary keeps its defaults.
  s.subject = "caf\xE9 \xFF";  // Latin-1 bytes that slipped through
  const std::string text = json::write(s);
  auto back = json::read<model::MessageSummary>(text);
  ASSERT_TRUE(back) << back.error();
  // Each bad byte comes back as the three-byte U+FFFD replacement sequence, so writing produces
  // text that the reader accepts. Raw invalid bytes in input text are rejected, as
  // IgnoredValuesAreStillCheckedInText shows.
  EXPECT_EQ(back->subject, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

}  // namespace
