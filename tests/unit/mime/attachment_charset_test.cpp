// Text attachments keep their charset when they go out again: a received part forwarded keeps the parameters
// of its Content-Type, a local text file gains "utf-8" when it is UTF-8. Checked by reading the built
// message.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mime/mime.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

const model::Identity kAnna{"Anna Beispiel", "anna@example.org"};

// A received message with three attachments: UTF-8 text, flowed Latin-1 text and an embedded message.
const std::string kReceived =
    "From: bea@example.org\r\nTo: anna@example.org\r\nSubject: Notizen\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsiehe Anhang\r\n"
    "--b\r\nContent-Type: text/plain; charset=utf-8; name=notiz.txt\r\n"
    "Content-Disposition: attachment; filename=notiz.txt\r\nContent-Transfer-Encoding: "
    "quoted-printable\r\n\r\n"
    "Notiz f=C3=BCr Dienstag\r\n"
    "--b\r\nContent-Type: text/plain; charset=\"ISO-8859-1\"; format=flowed\r\n"
    "Content-Disposition: attachment; filename=alt.txt\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "R3L832U=\r\n"
    "--b\r\nContent-Type: message/rfc822; x-extra=1\r\nContent-Disposition: attachment; "
    "filename=m.eml\r\n\r\n"
    "Subject: x\r\n\r\nhi\r\n"
    "--b--\r\n";

// The attachments of the message that a draft with these attachments builds, read back.
std::vector<mime::Attachment> sent(const std::vector<mime::Attachment>& atts) {
  model::Draft d;
  d.id = "d1";
  d.account_id = "acc";
  d.to = {"bea@example.org"};
  d.subject = "Fwd: Notizen";
  auto raw = mime::build(d, kAnna, atts, false);
  EXPECT_TRUE(raw.ok());
  std::vector<mime::Attachment> out;
  if (!raw.ok()) return out;
  auto m = mime::parse(*raw);
  EXPECT_TRUE(m.ok());
  if (!m.ok()) return out;
  for (std::size_t i = 0; i < mime::all_attachments(*m).size(); ++i) {
    auto a = mime::attachment(*m, i);
    EXPECT_TRUE(a.ok());
    if (a.ok()) out.push_back(std::move(*a));
  }
  return out;
}

TEST(AttachmentCharset, ReceivedPartsKeepTheirParametersWhenForwarded) {
  auto received = mime::parse(kReceived);
  ASSERT_TRUE(received.ok());
  std::vector<mime::Attachment> forwarded;
  for (std::size_t i = 0; i < 3; ++i) {
    auto a = mime::attachment(*received, i);
    ASSERT_TRUE(a.ok());
    forwarded.push_back(std::move(*a));
  }
  // What the reading side hands over: the parameters without "name", names lower-case.
  EXPECT_EQ(forwarded[0].params, (Params{{"charset", "utf-8"}}));
  EXPECT_EQ(forwarded[1].params, (Params{{"charset", "ISO-8859-1"}, {"format", "flowed"}}));

  const auto out = sent(forwarded);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].content_type, "text/plain");
  EXPECT_EQ(out[0].params, (Params{{"charset", "utf-8"}}));
  EXPECT_EQ(out[0].data, "Notiz f\u00fcr Dienstag");
  EXPECT_EQ(out[1].params, (Params{{"charset", "ISO-8859-1"}, {"format", "flowed"}}));
  EXPECT_EQ(out[1].data,
            "Gr\xfc\xdf"
            "e");
  // An embedded message goes out as plain bytes: the parameters of its old type go with that type.
  EXPECT_EQ(out[2].content_type, "application/octet-stream");
  EXPECT_TRUE(out[2].params.empty());
}

TEST(AttachmentCharset, LocalTextFilesGainUtf8OnlyWhenTheyAreUtf8) {
  struct Case {
    std::string name, data;
    Params params;
  } cases[] = {
      {"notiz.txt", "Notiz f\u00fcr Dienstag", {{"charset", "utf-8"}}},
      {"ascii.txt", "plain words", {}},  // US-ASCII is what no charset means
      {"latin1.txt",
       "Gr\xfc\xdf"
       "e",
       {}},                                                     // not UTF-8: no claim rather than a wrong one
      {"seite.html", "<p>\u00e4</p>", {{"charset", "utf-8"}}},  // every text type
      {"bild.png", "\xc3\xa4", {}},                             // not text: no charset
  };
  std::vector<mime::Attachment> atts;
  for (const auto& c : cases) atts.push_back({c.name, mime::guess_type(c.name), c.data});
  const auto out = sent(atts);
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(out[i].params, cases[i].params);
    EXPECT_EQ(out[i].data, cases[i].data);
  }
}

TEST(AttachmentCharset, ParametersThatWouldBreakTheHeaderAreDropped) {
  mime::Attachment a{
      "x.txt", "text/plain", "\u00fc", {{"charset", "utf-8\r\nBcc: evil@x.org"}, {"bad name", "v"}}};
  auto d = model::Draft{};
  d.id = "d1";
  auto raw = mime::build(d, kAnna, {a}, false);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find("evil@x.org"), std::string::npos);
  EXPECT_EQ(raw->find("bad name"), std::string::npos);
  // With the received charset dropped, the bytes speak for themselves.
  EXPECT_EQ(sent({a})[0].params, (Params{{"charset", "utf-8"}}));
}

}  // namespace
