// Content types of local files by their extension.
#include <gtest/gtest.h>

#include "mime/mime.h"

namespace {

// The last extension decides, in any case, so a.tar.gz is gzip. A name with no dot, like "pdf", is
// matched as a whole. An empty extension, an unknown one or an empty name gives
// application/octet-stream.
TEST(MimeFileTypes, GuessType) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"PHOTO.JPG", "image/jpeg"},
      {"a.tar.gz", "application/gzip"},
      {"pdf", "application/pdf"},
      {"report.", "application/octet-stream"},
      {"data.bin", "application/octet-stream"},
      {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"b.tgz", "application/gzip"},
      {"notes.LOG", "text/plain"},
      {"invite.ics", "text/calendar"},
      {"card.vcf", "text/vcard"},
      {"a.svg", "image/svg+xml"},
      {"song.mp3", "audio/mpeg"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime::guess_type(c.name), c.type);
  }
}

}  // namespace
