// A part's content type as the header names it and its file name with the numbered fallbacks.
#include <gtest/gtest.h>

#include <string>

#include "mime/mime.h"

namespace {

// Parses the raw text, then builds the reader's view with a fixed account, folder and number and
// with no flags.
model::MessageDetail view(const std::string& raw) {
  auto m = mime::parse(raw);
  EXPECT_TRUE(m.ok());
  return mime::detail(model::MessageRef{"acc", "INBOX", 1}, *m, {});
}

TEST(MimePartTypes, NamesFallBackToNumbers) {
  const std::string raw =
      "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--B\r\nContent-Type: application/pdf; name=\"\"\r\nContent-Disposition: attachment; "
      "filename=\"\"\r\n\r\nx\r\n"
      "--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nhi\r\n"
      "--B\r\nContent-Type: application/zip; name=\" z\tip.zip \"\r\n\r\nx\r\n"
      "--B--\r\n";
  const auto d = view(raw);
  ASSERT_EQ(d.attachments.size(), 3u);
  // The numbered fallbacks count attachments from one. The PDF with empty names is first, and the
  // embedded message, which is second, also gets ".eml".
  EXPECT_EQ(d.attachments[0].filename, "anhang-1");
  EXPECT_EQ(d.attachments[1].filename, "nachricht-2.eml");
  // The tab inside the name becomes a blank and the surrounding blanks are trimmed.
  EXPECT_EQ(d.attachments[2].filename, "z ip.zip");
}

// These cases expect a well-formed type/subtype lower-cased with its parameters dropped. Any
// header without both halves, and a part with no header, is expected to read as text/plain.
TEST(MimePartTypes, ContentTypesAsTheHeaderNamesThem) {
  struct Case {
    const char* header;  // nullptr: no Content-Type header
    const char* type;
  };
  const Case cases[] = {
      {"IMAGE/PNG; name=a.png", "image/png"},
      {"Message/RFC822", "message/rfc822"},
      {nullptr, "text/plain"},
      // Invalid: plain text.
      {"image", "text/plain"},
      {"Text", "text/plain"},
      {"Image/ ; x=y", "text/plain"},
      {";;;", "text/plain"},
      {"application-x-gzip", "text/plain"},
      {"image png", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    // A body text comes first, then a part that is forced to be an attachment by its disposition.
    // Its Content-Type line, if any, is appended next.
    std::string raw =
        "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: "
        "text/plain\r\n\r\nx\r\n"
        "--B\r\nContent-Disposition: attachment\r\n";
    if (c.header) raw += std::string("Content-Type: ") + c.header + "\r\n";
    // Ends the attachment's headers. The "Subject" line after the blank line is content of the
    // part, not a header.
    raw += "\r\nSubject: y\r\n\r\nz\r\n--B--\r\n";
    auto m = mime::parse(raw);
    ASSERT_TRUE(m.ok());
    // Attachment index 0 is the second MIME part, because the first one is the body.
    auto a = mime::attachment(*m, 0);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->content_type, c.type);
  }
}

}  // namespace
