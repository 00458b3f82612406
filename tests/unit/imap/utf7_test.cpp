#include "imap/utf7.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf7, EncodeAndDecodeRoundTrip) {
  struct C {
    std::string text, wire;
  };
  const C cases[] = {
      {"INBOX", "INBOX"},
      {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"A&B", "A&-B"},
      {"&", "&-"},
      {"\t", "&AAk-"},
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},            // one sequence, two surrogate units
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "&AOQA9gD8-"},  // a run shares one sequence
      {"a\xC3\xA4 b\xC3\xB6", "a&AOQ- b&APY-"},
      {"\xE5\x8F\xB0\xE5\x8C\x97", "&U,BTFw-"},  // "," of the modified alphabet
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {std::string("\0", 1), "&AAA-"},
      {"\x7F", "&AH8-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap::utf7::encode(c.text), c.wire) << c.text;
    EXPECT_EQ(imap::utf7::decode(c.wire), c.text) << c.wire;
  }
}

TEST(Utf7, EncodeReadsInvalidUtf8AsReplacement) {
  EXPECT_EQ(imap::utf7::encode("a\xFF"), "a&,,0-");
  EXPECT_EQ(imap::utf7::decode("a&,,0-"), "a" + kReplacement);
}

TEST(Utf7, DecodePassesInvalidInputThrough) {
  struct C {
    std::string wire, text;
  };
  const C cases[] = {
      {"&AOQ", "&AOQ"},  // no closing "-"
      {"x&AOQ y", "x&AOQ y"},
      {"&A-", "&A-"},          // a single Base64 character is not a whole byte
      {"&AOQA-", "&AOQA-"},    // three bytes: odd
      {"&AO*-", "&AO*-"},      // outside the alphabet
      {"&AO/-", "&AO/-"},      // "/" belongs to standard Base64 only
      {"&AOQ=-", "\xC3\xA4"},  // canonical padding is accepted
      {"&AOQ==-", "&AOQ==-"},  // too much padding
      {"&=-", "&=-"},
      {"&AOR-", "\xC3\xA4"},             // left-over low bits are tolerated
      {"&2D0-", kReplacement},           // lone high surrogate
      {"&3gA-", kReplacement},           // lone low surrogate
      {"&2D0AYQ-", kReplacement + "a"},  // high surrogate followed by a non-surrogate
      {"&-&-", "&&"},
      {"a-b", "a-b"},
      {"\xFF&-", "\xFF&"},  // bytes outside sequences are copied unchecked
      {"&AOQ-&ZeVnLIqe-x",
       "\xC3\xA4\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"
       "x"},
      {"&bad seq-&AOQ-", "&bad seq-\xC3\xA4"},
  };
  for (const auto& c : cases) EXPECT_EQ(imap::utf7::decode(c.wire), c.text) << c.wire;
}

TEST(Utf7, DecodeIsLinearOnManyAmpersands) {
  // Every "&" without a later "-" must not rescan the rest.
  const std::string wire(200'000, '&');
  EXPECT_EQ(imap::utf7::decode(wire), wire);
}

TEST(MailboxName, InboxAndDecoding) {
  EXPECT_EQ(imap::mailbox_name("inbox"), "INBOX");
  EXPECT_EQ(imap::mailbox_name("InBoX"), "INBOX");
  EXPECT_EQ(imap::mailbox_name("Inbox2"), "Inbox2");
  EXPECT_EQ(imap::mailbox_name("Inbox/Entw&APw-rfe"), "Inbox/Entw\xC3\xBCrfe");
  EXPECT_EQ(imap::mailbox_name("Entw&APw-rfe"), "Entw\xC3\xBCrfe");
}

}  // namespace
