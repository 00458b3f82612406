// Attachments taken back by number: embedded messages with their line ends, binary bytes, the numbering's
// end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "mime/mime.h"

namespace {

// The fixture holds three attachments: an embedded message at number 0, a 256-byte binary part at
// number 1, and a third entry.
TEST(MimeAttachments, EmbeddedMessageKeepsItsLineEnds) {
  // Opened in binary mode so the fixture's CRLF bytes reach the parser as stored and are not
  // turned into LF on platforms that translate line ends.
  std::ifstream in(std::string(QUENLOR_FIXTURES) + "/mime/nested_rfc822.eml", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = mime::parse(raw);
  ASSERT_TRUE(m.ok());
  auto a = mime::attachment(*m, 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->filename, "nachricht-1.eml");
  EXPECT_EQ(a->content_type, "message/rfc822");
  // rfind with position 0 is a prefix test: the embedded message's bytes start with its own Date
  // header, and its CRLF is kept rather than turned into LF.
  EXPECT_EQ(a->data.rfind("Date: Mon, 04 Mar 2024 12:00:00 +0000\r\nFrom: Inner Sender", 0), 0u);
  EXPECT_NE(a->data.find("\r\n\r\nThis is the forwarded message.\r\n"), std::string::npos);
  // Parsing the attachment's bytes a second time shows the embedded message came out whole,
  // headers included.
  auto inner = mime::parse(a->data);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->subject(), "The original");

  const auto all = mime::all_attachments(*m);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], (mime::AttachmentEntry{"anhang-2", 256}));
  auto bin = mime::attachment(*m, 1);
  ASSERT_TRUE(bin.ok());
  // The binary part holds the bytes 0 to 255 in order; the ASSERT stops at the first byte that
  // differs.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(static_cast<unsigned char>(bin->data[i]), i);
  // Number 3 is one past the last of the three entries, so the call returns this error instead of
  // an attachment.
  EXPECT_EQ(mime::attachment(*m, 3).error(), error::MailError(error::Code::Unknown, "attachment not found"));
}

}  // namespace

namespace {

// Base64 contents with characters outside base64 cannot come out as sent; white space and padding are not
// damage, and only base64 is judged.
TEST(MimeAttachments, CharactersThatAreNotBase64AreCounted) {
  struct Case {
    const char* encoding;
    std::string body;
    std::uint64_t invalid;
  };
  // In the first case, CRLF, the leading blank and the '=' padding count 0. In the second, the two
  // '*' and the two '-' count 4, and the blank and line ends are not counted. Quoted-printable is
  // not judged, so its '*' count 0.
  const Case cases[] = {
      {"base64", "SGFs\r\n bG8=\r\n", 0},
      {"base64", "**SGFsbG8=\r\n-- \r\n", 4},
      {"quoted-printable", "**x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = mime::parse(
        std::string("From: a@b.c\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                    "Content-Type: text/plain\r\n\r\nx\r\n--B\r\nContent-Type: application/pdf\r\n"
                    "Content-Transfer-Encoding: ") +
        c.encoding + "\r\n\r\n" + c.body + "\r\n--B--\r\n");
    ASSERT_TRUE(m.ok());
    // attachments.at(0) gives the part number of the first attachment. The text/plain part is the
    // body, so that number is the PDF part's.
    EXPECT_EQ(m->parts()[m->lists().attachments.at(0)].invalid_base64(), c.invalid);
  }
}

}  // namespace
