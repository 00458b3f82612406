// The pattern of HTML that loads content from other servers.
#include <gtest/gtest.h>

#include "mime/mime.h"

namespace {

// Matches are expected for src, srcset, background and poster values, CSS url(), and @import with
// a quoted URL. The URL may use http, https or start with "//". Case and blanks around "=" do not
// matter.
TEST(MimeRemote, RemotePattern) {
  const char* remote[] = {
      "<img src=\"https://x.example/a.png\">",
      "<img SRC = ' //x.example/a.png'>",
      "<img src=http://x>",
      "<img srcset=\"//cdn/a.png 2x\">",
      "<td background=\"http://x/bg\">",
      "<video poster='https://x/p.jpg'>",
      "<div style=\"background:url( 'https://x/y' )\">",
      "<style>@import 'http://x/s.css';</style>",
      "<style>@IMPORT  \"//x/s.css\";</style>",
  };
  for (const char* h : remote) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(mime::REMOTE.search(h));
  }
  // These must not match: data: and cid: sources, a link target, an unquoted @import url(),
  // @import without a blank before the quote, and a URL in plain text.
  const char* local[] = {
      "<img src=\"data:image/png;base64,AAAA\">",
      "<img src=\"cid:logo\">",
      "<a href=\"https://x.example/\">link</a>",
      "<style>@import url(local.css);</style>",
      "<style>@import'//x/s.css';</style>",  // @import needs white space before the quote
      "src is https://x",
  };
  for (const char* h : local) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(mime::REMOTE.search(h));
  }
}

}  // namespace
