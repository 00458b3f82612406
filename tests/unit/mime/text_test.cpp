// The pure text rules of the mime module: cleaning, message ids, addresses, dates, HTML and text, the
// remote-content pattern and the content types of local files.
#include <gtest/gtest.h>

#include <chrono>

#include "mime/mime.h"

namespace {

TEST(MimeText, CleanReplacesControlsAndTrims) {
  // The tab and the newline each become a blank, so two blanks stand between the words. The outer
  // blanks are trimmed.
  EXPECT_EQ(mime::clean("  Two\t\nwords  "), "Two  words");
  EXPECT_EQ(mime::clean("a\x7f"
                        "b\xc2\x85"
                        "c"),
            "a b c");                                                // DEL and U+0085
  EXPECT_EQ(mime::clean("\xe3\x80\x80Ünïcode\xc2\xa0"), "Ünïcode");  // ideographic space, no-break space
  EXPECT_EQ(mime::clean("in  side"), "in  side");                    // inner white space stays
  // A line break alone cleans to an empty string.
  EXPECT_EQ(mime::clean("\r\n"), "");
}

TEST(MimeText, BracketAndUnbracket) {
  struct Case {
    const char* in;
    std::optional<std::string> bracketed;
    const char* bare;
  };
  // Outer blanks and repeated angle brackets are stripped. An id that is empty after stripping has
  // no bracketed form. Inner characters, including '>', stay.
  const Case cases[] = {
      {"  <<id@host>>  ", "<id@host>", "id@host"},
      {"id@host", "<id@host>", "id@host"},
      {"<>", std::nullopt, ""},
      {"  < >  ", "< >", " "},  // the blank between the brackets survives
      {"", std::nullopt, ""},
      {"<a>b>", "<a>b>", "a>b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mime::bracket(c.in), c.bracketed);
    EXPECT_EQ(mime::unbracket(c.in), c.bare);
  }
  // ids drops "<>" and blank entries and brackets the bare "c@d".
  EXPECT_EQ(mime::ids({"<a@b>", "<>", "c@d", "  "}), (std::vector<std::string>{"<a@b>", "<c@d>"}));
}

TEST(MimeText, AddressRules) {
  using R = mime::Message::RawAddress;
  // Without an address, or with a blank one, there is no result however the name reads.
  EXPECT_EQ(mime::address(R{"Anna", std::nullopt}), std::nullopt);
  EXPECT_EQ(mime::address(R{"Anna", " \t "}), std::nullopt);
  // The CRLF in the name becomes two blanks, and the address keeps its case.
  EXPECT_EQ(mime::address(R{"Anna\r\nB", "Anna@Example.org"}),
            (model::Address{"Anna  B", "Anna@Example.org"}));
  // A name that only repeats the address is dropped, as is a blank name.
  EXPECT_EQ(mime::address(R{"a@b.c", "a@b.c"}), (model::Address{std::nullopt, "a@b.c"}));
  EXPECT_EQ(mime::address(R{"   ", "a@b.c"}), (model::Address{std::nullopt, "a@b.c"}));
  EXPECT_EQ(mime::address(R{std::nullopt, " a@b.c "}), (model::Address{std::nullopt, "a@b.c"}));
}

TEST(MimeText, DateText) {
  using namespace std::chrono;
  // Whole seconds always print ".000". 1709630430 is 2024-03-05T09:20:30Z.
  EXPECT_EQ(mime::date_text_seconds(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(mime::date_text_seconds(1709630430), "2024-03-05T09:20:30.000Z");
  // The milliseconds are kept: 951782400123 ms is the leap day 2000-02-29 plus 0.123 s.
  EXPECT_EQ(mime::date_text(system_clock::time_point(milliseconds(951782400123))),
            "2000-02-29T00:00:00.123Z");
  EXPECT_EQ(mime::date_text_seconds(-1), "1969-12-31T23:59:59.000Z");
  // Beyond the range of a nanosecond clock (year 2262).
  EXPECT_EQ(mime::date_text_seconds(253402300799), "9999-12-31T23:59:59.000Z");
  // The format "YYYY-MM-DDTHH:MM:SS.mmmZ" is 24 characters long.
  EXPECT_EQ(mime::date_text(system_clock::now()).size(), 24u);
}

TEST(MimeText, InternalDate) {
  const std::int64_t want = 1709630430;  // 2024-03-05T09:20:30Z
  // Leading and trailing blanks, any case in the month, and the full month name are accepted. The
  // offset is subtracted: 10:20:30 +0100 is 09:20:30Z.
  EXPECT_EQ(mime::internaldate(" 5-Mar-2024 10:20:30 +0100"), want);
  EXPECT_EQ(mime::internaldate("05-mar-2024 10:20:30 +0100  "), want);
  EXPECT_EQ(mime::internaldate("5-MARCH-2024 09:20:30 +0000"), want);
  // 23:20:30 at -1000 is ten hours later in UTC, which is 09:20:30 on March 5.
  EXPECT_EQ(mime::internaldate("4-Mar-2024 23:20:30 -1000"), want);
  EXPECT_EQ(mime::internaldate("29-Feb-2024 00:00:00 +0000"), 1709164800);
  // Rejected: an empty string, a month name that is not English, 30 February, a two-digit year, a
  // missing zone, hour 25, trailing text, and the header date form with a weekday.
  for (const char* bad : {"", "5-Mär-2024 10:20:30 +0100", "30-Feb-2024 00:00:00 +0000",
                          "5-Mar-24 10:20:30 +0100", "5-Mar-2024 10:20:30", "5-Mar-2024 25:20:30 +0100",
                          "5-Mar-2024 10:20:30 +0100 x", "Tue, 5 Mar 2024 10:20:30 +0100"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(mime::internaldate(bad), std::nullopt);
  }
}

TEST(MimeText, TextToHtmlEscapesInsidePre) {
  // Only '<', '&' and '>' are escaped, and the newline is kept inside the pre-wrapped block.
  EXPECT_EQ(mime::text_to_html("a<b & c>d\n"),
            "<pre style=\"white-space:pre-wrap;font:inherit\">a&lt;b &amp; c&gt;d\n</pre>");
}

TEST(MimeText, HtmlToText) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Paragraphs become a blank line, list items "- ", table cells tabs, and rows lines. Hidden
  // elements and comments vanish, unknown entities stay, and a bare '<' that starts no tag stays
  // as text.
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

TEST(MimeText, HtmlToTextIsLinearOnHostileInput) {
  // Many unclosed hidden elements and comment starts must not rescan the rest of the input each time.
  std::string h;
  // 20,000 unclosed comment and style starts leave nothing visible.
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
  // Runs of breaks are not added up per element. Here 100,000 <br> give 100,000 newlines, and the
  // <p> tags that follow add none.
  EXPECT_EQ(mime::html_to_text(breaks + "y"), "x" + std::string(100000, '\n') + "y");
}

TEST(MimeText, RemotePattern) {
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
    // Same cases as the remote-content test: attribute and CSS URLs that start with http, https or
    // "//".
    EXPECT_TRUE(mime::REMOTE.search(h));
  }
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

// The extension is matched without regard to case. Only the last one counts, as with a.tar.gz. A
// name without a dot is taken whole as the extension. An empty extension, an unknown one, or an
// empty name gives application/octet-stream.
TEST(MimeText, GuessType) {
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
