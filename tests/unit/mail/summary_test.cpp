// Message-list lines from FETCH records: the header fields, the date rules, flags, size and the attachment
// mark.
#include <gtest/gtest.h>

#include <chrono>

#include "mail/summary.h"
#include "mime/mime.h"

namespace {

// Fixed UID 42 and size 1234; the lower-case "\\seen" and "\\draft" still set seen and draft,
// "$forwarded" sets no answered, and an application/zip body structure counts as an attachment.
imap::Fetched fetched(std::optional<std::string> header,
                      std::optional<std::string> internaldate = std::nullopt) {
  imap::Fetched f;
  f.uid = 42;
  f.size = 1234;
  f.flags = {"\\seen", "\\draft", "$forwarded"};
  f.body = std::move(header);
  f.internaldate = std::move(internaldate);
  f.bodystructure = imap::parse::Val(imap::parse::List{imap::parse::Val(imap::parse::Atom{"application"}),
                                                       imap::parse::Val(imap::parse::Atom{"zip"})});
  return f;
}

TEST(MailSummary, WithoutHeaderOrDate) {
  // Taken before the call: with neither a Date header nor an INTERNALDATE the date falls back to
  // the current time, which can only compare at or after this text.
  const auto before = mime::date_text(std::chrono::system_clock::now());
  const auto s = mail::summary("acc", "INBOX", fetched(std::nullopt));
  EXPECT_EQ(s.account_id, "acc");
  EXPECT_EQ(s.folder, "INBOX");
  EXPECT_EQ(s.uid, 42u);
  EXPECT_EQ(s.subject, "");
  EXPECT_EQ(s.from, std::nullopt);
  EXPECT_TRUE(s.to.empty() && s.cc.empty() && s.references.empty());
  EXPECT_EQ(s.message_id, std::nullopt);
  EXPECT_GE(s.date, before);
  EXPECT_TRUE(s.seen && s.draft);
  EXPECT_FALSE(s.flagged || s.answered);
  EXPECT_TRUE(s.has_attachments);
  EXPECT_EQ(s.size, 1234u);
}

TEST(MailSummary, DatesFromHeaderThenInternalDate) {
  const std::string want = "2024-03-05T09:20:30.000Z";
  // 10:20:30 at +0100 is stored as 09:20:30 UTC.
  EXPECT_EQ(mail::summary("a", "f", fetched("Date: Tue, 5 Mar 2024 10:20:30 +0100\r\n\r\n")).date, want);
  // With no Date header, INTERNALDATE (here with its leading space) is used; an unreadable Date
  // falls back to it too.
  EXPECT_EQ(mail::summary("a", "f", fetched("Subject: x\r\n\r\n", " 5-Mar-2024 10:20:30 +0100")).date, want);
  EXPECT_EQ(mail::summary("a", "f", fetched("Date: not a date\r\n\r\n", " 5-Mar-2024 10:20:30 +0100")).date,
            want);
  // A header with no fields still lets INTERNALDATE, without the leading space, give the date.
  EXPECT_EQ(mail::summary("a", "f", fetched("garbage", "5-Mar-2024 10:20:30 +0100")).date, want);
  const auto before = mime::date_text(std::chrono::system_clock::now());
  // An unreadable INTERNALDATE falls back to the current time.
  EXPECT_GE(mail::summary("a", "f", fetched("Subject: x\r\n\r\n", "yesterday")).date, before);
}

TEST(MailSummary, HeaderFields) {
  const auto s = mail::summary("a", "f",
                               fetched("From: x@y.z <x@y.z>, Second <s@y.z>\r\n"
                                       "To: =?utf-8?q?J=C3=BCrgen?= <j@y.z>, undisclosed-recipients:;\r\n"
                                       "Cc: list: one@y.z, \"Two\" <two@y.z>;\r\n"
                                       "Subject: \tTwo\t\r\n words \r\n"
                                       "Message-ID: <>\r\n"
                                       "In-Reply-To: <first@y.z> <second@y.z>\r\n"
                                       "References: bare@y.z\r\n\r\n"));
  ASSERT_TRUE(s.from);
  // Only the first From address is kept, and a display name equal to the address is dropped.
  EXPECT_EQ(*s.from, (model::Address{std::nullopt, "x@y.z"}));
  // The empty group yields nothing and the encoded word is decoded.
  EXPECT_EQ(s.to, (std::vector<model::Address>{{"Jürgen", "j@y.z"}}));
  EXPECT_EQ(s.cc, (std::vector<model::Address>{{std::nullopt, "one@y.z"}, {"Two", "two@y.z"}}));
  // Unfolding removes the CRLF, the inner tab becomes a space and the ends are trimmed.
  EXPECT_EQ(s.subject, "Two  words");
  EXPECT_EQ(s.message_id, std::nullopt);
  EXPECT_EQ(s.in_reply_to, "<first@y.z>");
  // An empty "<>" gives no Message-ID, only the first In-Reply-To id is kept, and a bare reference
  // gains angle brackets.
  EXPECT_EQ(s.references, std::vector<std::string>{"<bare@y.z>"});
}

}  // namespace
