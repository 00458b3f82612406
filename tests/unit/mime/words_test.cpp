// Header words and charsets as readers read them: each encoded-word decoded on its own (a padded base64 word
// does not cut the rest), raw 8-bit bytes inside words, windows-1252 under Latin-1 and ASCII labels; the
// first of two Content-Type headers, an invalid one as plain text; uuencoded contents with CRLF line ends.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mime/mime.h"
#include "test_bytes.h"

namespace {

mime::Message parsed(const std::string& raw) {
  auto m = mime::parse(raw);
  EXPECT_TRUE(m.ok());
  return std::move(*m);
}

model::MessageDetail view(const std::string& raw) {
  return mime::detail(model::MessageRef{"acc", "INBOX", 1}, parsed(raw), {});
}

std::string b64(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    if (i + 1 < s.size()) v |= (unsigned char)s[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < s.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Text as UTF-16 bytes in either order, with or without a byte order mark.
std::string utf16(std::u16string_view text, bool little, bool mark) {
  std::string out;
  auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += little ? lo : hi;
    out += little ? hi : lo;
  };
  if (mark) put(0xFEFF);
  for (char16_t u : text) put(u);
  return out;
}

// "研发样品0费用，全部免费" split inside its third character: a word's bytes are not text on their own.
const std::string kChinese =
    "\xe7\xa0\x94\xe5\x8f\x91\xe6\xa0\xb7\xe5\x93\x81"
    "0\xe8\xb4\xb9\xe7\x94\xa8";

TEST(MimeWords, SubjectsReadAsWritten) {
  struct Case {
    std::string raw;
    std::string subject;
  };
  const Case cases[] = {
      // a padded word before the last
      {"=?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IG9uZQ==?=", "café one"},
      {"=?UTF-8?B?" + b64(kChinese.substr(0, 7)) + "?=\r\n =?UTF-8?B?" + b64(kChinese.substr(7)) + "?=",
       kChinese},
      // white space between words goes, text between them stays
      {"Re: =?utf-8?q?caf=C3=A9?=  und =?utf-8?q?mehr?= Ende", "Re: café  und mehr Ende"},
      // adjacent words in two charsets
      {"=?iso-8859-15?q?=A4?= =?utf-8?b?w6k=?=", "€é"},
      // raw UTF-8 inside a word labelled Latin-1, and escaped Latin-1 beside it
      {"=?iso-8859-1?q?J\xc3\xbcrgen_M=FCller?=", "Jürgen Müller"},
      // windows-1252 under the Latin-1 and ASCII labels, and raw outside any word
      {"=?iso-8859-1?q?I=92ve_=80?=", "I’ve €"},
      {"=?us-ascii?q?I=92ve?=", "I’ve"},
      {"Gr\xfc\xdf"
       "e \x93zitiert\x94",
       "Grüße “zitiert”"},
      {"schon UTF-8: Gr\xc3\xbc\xc3\x9f"
       "e",
       "schon UTF-8: Grüße"},
      // one charset in two spellings: a character split between the words is joined
      {"=?UTF-8?Q?=C3?= =?utf-8?Q?=A9?=", "é"},
      {"=?UTF-8?B?" + b64(kChinese.substr(0, 7)) + "?= =?utf8?B?" + b64(kChinese.substr(7)) + "?=", kChinese},
      // UTF-16 in either order, the order from the mark, the label or (unmarked "UTF-16") the bytes
      {"=?UTF-16?B?" + b64(utf16(u"Grüße 😀", true, true)) + "?=", "Grüße 😀"},
      {"=?utf-16?b?" + b64(utf16(u"Grüße 😀", false, true)) + "?=", "Grüße 😀"},
      {"=?UTF-16?B?" + b64(utf16(u"Anna", false, false)) + "?=", "Anna"},
      {"=?UTF-16?B?" + b64(utf16(u"Anna", true, false)) + "?=", "Anna"},
      {"=?UTF-16?B?" + b64(utf16(u"研发", false, false)) + "?=", "研发"},
      {"=?UTF-16LE?B?" + b64(utf16(u"Anna", true, false)) + "?=", "Anna"},
      {"=?UTF-16LE?B?" + b64(utf16(u"Anna", true, true)) + "?=", "Anna"},
      {"=?UTF-16BE?B?" + b64(utf16(u"Anna", false, false)) + "?=", "Anna"},
      {"=?UTF-16BE?B?" + b64(utf16(u"Anna", true, true)) + "?=", "Anna"},
      {"=?UTF-16?B?" + b64(utf16(u"An", true, true)) + "?= =?UTF-16?B?" + b64(utf16(u"na", true, true)) +
           "?=",
       "Anna"},
      // a lone surrogate and an odd last byte
      {"=?UTF-16BE?B?" + b64(utf16(u"A", false, false) + "\xd8\x3d" + utf16(u"B", false, false) + "C") + "?=",
       "A\uFFFDB\uFFFD"},
      // not words: left as they stand
      {"=?utf-8?x?abc?= =?utf-8?q?a b?=", "=?utf-8?x?abc?= =?utf-8?q?a b?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto d = view("From: a@example.org\r\nSubject: " + c.raw + "\r\n\r\nx\r\n");
    EXPECT_EQ(d.subject, c.subject);
  }
}

TEST(MimeWords, NamesAndFileNamesReadAsWritten) {
  struct Case {
    std::string from;
    std::string name;
  };
  const Case names[] = {
      {"=?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IG9uZQ==?= <a@example.org>", "café one"},
      {"=?iso-8859-1?q?J\xc3\xbcrgen_Schm\xc3\xbcrgen?= <a@example.org>", "Jürgen Schmürgen"},
      {"\"=?utf-8?b?U2NobWlkdCwgQW5uYQ==?=\" <a@example.org>", "Schmidt, Anna"},
      {"=?windows-1252?q?Ren=E9?= <a@example.org>", "René"},
      {"=?UTF-16?B?" + b64(utf16(u"Anna Łukasz", true, true)) + "?= <a@example.org>", "Anna Łukasz"},
      {"=?UTF-8?Q?Ren=C3?= =?utf-8?Q?=A9?= <a@example.org>", "René"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.from);
    const auto d = view("From: " + c.from +
                        "\r\nTo: =?utf-8?b?QSwgQg==?= <x@example.org>, y@example.org\r\n"
                        "Subject: s\r\n\r\nx\r\n");
    ASSERT_TRUE(d.from);
    EXPECT_EQ(d.from->name, c.name);
    EXPECT_EQ(d.from->address, "a@example.org");
    // an encoded comma is part of a name, not a list separator
    ASSERT_EQ(d.to.size(), 2u);
    EXPECT_EQ(d.to[0].name, "A, B");
    EXPECT_EQ(d.to[1].address, "y@example.org");
  }

  const std::string padded = "=?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IG9uZQ==?=";
  const std::string files[] = {
      "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"" + padded + ".pdf\"\r\n",
      "Content-Type: application/pdf; name=\"" + padded + ".pdf\"\r\nContent-Disposition: attachment\r\n",
  };
  for (const auto& headers : files) {
    SCOPED_TRACE(headers);
    const auto d = view(
        "From: a@example.org\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n" +
        headers + "\r\n%PDF\r\n--b--\r\n");
    ASSERT_EQ(d.attachments.size(), 1u);
    EXPECT_EQ(d.attachments[0].filename, "café one.pdf");
  }
}

TEST(MimeWords, BodyCharsetsReadAsBrowsersReadThem) {
  struct Case {
    const char* charset;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"iso-8859-1", "I\x92ve \x80 5", "I’ve € 5"},
      {"ISO_8859-1", "I\x92ve", "I’ve"},
      {"latin1", "\x96 x", "– x"},
      {"us-ascii", "I\x92ve", "I’ve"},
      {"us-ascii",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       "Grüße"},                                         // UTF-8 under an ASCII label stays UTF-8
      {"windows-1252", "\x81\x9d", "\xc2\x81\xc2\x9d"},  // windows-1252's unassigned bytes keep their value
      {"iso-8859-2", "\xb1", "ą"},
      {"utf-8", "caf\xc3\xa9", "café"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " " + c.body);
    const auto d =
        view(std::string("From: a@example.org\r\nSubject: s\r\nContent-Type: text/plain; charset=") +
             c.charset + "\r\n\r\n" + c.body);
    EXPECT_EQ(d.text, c.text);
  }
}

TEST(MimeWords, TheFirstContentTypeCountsAndAnInvalidOneIsPlainText) {
  const std::string alternative =
      "--a\r\nContent-Type: text/plain\r\n\r\nText\r\n--a\r\nContent-Type: "
      "text/html\r\n\r\n<p>Html</p>\r\n--a--\r\n";
  struct Case {
    std::string headers;
    std::string body;
    std::optional<std::string> html;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"Content-Type: multipart/alternative; boundary=a\r\nContent-Type: text/plain\r\n", alternative,
       "<p>Html</p>", "Text"},
      {"Content-Type: text/plain\r\nContent-Type: text/html\r\n", "<b>fett</b>", std::nullopt, "<b>fett</b>"},
      {"Content-Type: \"text/html\"\r\n", "<b>fett</b>", std::nullopt, "<b>fett</b>"},
      {"Content-Type: ; charset=utf-8\r\n", "caf\xc3\xa9", std::nullopt, "café"},
      {"Content-Type: /plain\r\n", "x", std::nullopt, "x"},
      {"Content-Type: application-x-gzip\r\n", "blah blah blah", std::nullopt, "blah blah blah"},
      {"Content-Type: image\r\nContent-Transfer-Encoding: base64\r\n", "YmxhaA==", std::nullopt, "blah"},
      {"Content-Type: text/html charset=utf-8\r\n", "<b>fett</b>", "<b>fett</b>", "fett"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const auto d =
        view("From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_EQ(d.html, c.html);
    EXPECT_EQ(d.text, c.text);
    EXPECT_TRUE(d.attachments.empty());
  }
  // in a part, and in the header of an attached message
  const auto d = view(
      "From: a@example.org\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
      "Content-Type: multipart/alternative; boundary=a\r\nContent-Type: application/octet-stream\r\n\r\n" +
      alternative +
      "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
      "Content-Type: text/plain\r\nContent-Type: image/png\r\n\r\ninner\r\n--m--\r\n");
  EXPECT_EQ(d.html, "<p>Html</p>");
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].content_type, "message/rfc822");
}

TEST(MimeWords, UuencodedContentsWithCrlfAreWhole) {
  const std::string data = test_bytes::noise(251141, 7);
  const std::string uu = test_bytes::uuencode_lines(data, "daten.zip");
  const auto m = parsed(
      "From: a@example.org\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsiehe\r\n--b\r\n"
      "Content-Type: application/zip; name=daten.zip\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n" +
      uu + "--b--\r\n");
  const auto a = mime::attachment(m, 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->data.size(), data.size());
  EXPECT_TRUE(a->data == data);
  EXPECT_EQ(mime::all_attachments(m).at(0).size, data.size());
}

}  // namespace
