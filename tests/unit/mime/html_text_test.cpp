// HTML to plain text and plain text as HTML.
#include <gtest/gtest.h>

#include <string>

#include "mime/mime.h"

namespace {

TEST(MimeHtmlText, TextToHtmlEscapesInsidePre) {
  EXPECT_EQ(mime::text_to_html("a<b & c>d\n"),
            "<pre style=\"white-space:pre-wrap;font:inherit\">a&lt;b &amp; c&gt;d\n</pre>");
}

TEST(MimeHtmlText, HtmlToText) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"a<br>b<br/>c", "a\nb\nc"},
      {"  lots   of\n\n  space  ", "lots of space"},
      {"<style>p{}</style><SCRIPT>x<y</script>shown", "shown"},
      {"<head><title>T</title></head><body>B</body>", "B"},
      {"<!-- <p>no</p> -->yes", "yes"},
      {"&lt;&amp;&gt;&quot;&#65;&#x42;&euro;&unknown;&", "<&>\"AB€&unknown;&"},
      {"&#0;&#xD800;&#99999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
      {"<table><tr><td>x</td><td>y</td></tr><tr><td>z</td></tr></table>", "x\ty\nz"},
      {"<pre> a\n  b</pre>after", " a\n  b\n\nafter"},
      {"1 < 2 and <3", "1 < 2 and <3"},
      {"<a href=\"x>y\" title='>'>link</a>", "link"},
      {"<script>never closed", ""},
      {"x<div", "x"},
      {"a<br><br><br><p>b<p><p>c", "a\n\n\nb\n\nc"},
      {"&#x0010FFFF;|&#x00010FFFF;|&#1114111;", "\xF4\x8F\xBF\xBF|&#x00010FFFF;|\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(mime::html_to_text(c.html), c.text);
  }
}

TEST(MimeHtmlText, HtmlToTextIsLinearOnHostileInput) {
  // Many unclosed hidden elements and comment starts must not rescan the rest of the input each time.
  std::string h;
  for (int i = 0; i < 20000; ++i) h += "<!-- <style ";
  EXPECT_EQ(mime::html_to_text(h), "");
  std::string tags(200000, '<');
  EXPECT_EQ(mime::html_to_text(tags), tags);
  // Many '&' without a ';' look only a few bytes ahead each; many line breaks are not recounted per
  // paragraph.
  std::string amps(200000, '&');
  EXPECT_EQ(mime::html_to_text(amps), amps);
  std::string breaks = "x";
  for (int i = 0; i < 100000; ++i) breaks += "<br>";
  for (int i = 0; i < 100000; ++i) breaks += "<p>";
  EXPECT_EQ(mime::html_to_text(breaks + "y"), "x" + std::string(100000, '\n') + "y");
}

}  // namespace
