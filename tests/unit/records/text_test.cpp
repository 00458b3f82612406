#include "records/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TextAscii, OnlyAsciiLettersChangeCase) {
  struct Case {
    std::string in, lower, upper;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Fetch BODY[1.MIME]", "fetch body[1.mime]", "FETCH BODY[1.MIME]"},
      {"@[`{", "@[`{", "@[`{"},                          // the neighbours of A-Z and a-z
      {"\xC3\x84rger", "\xC3\x84rger", "\xC3\x84RGER"},  // Ä stays
      {"\xE1\xBA\x9E", "\xE1\xBA\x9E", "\xE1\xBA\x9E"},  // ẞ stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::ascii_upper(c.in), c.upper) << c.in;
  }
  EXPECT_TRUE(text::ascii_iequal("INBOX", "inBox"));
  EXPECT_TRUE(text::ascii_iequal("", ""));
  EXPECT_FALSE(text::ascii_iequal("inbox", "inbox "));
  EXPECT_FALSE(text::ascii_iequal("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ beyond ASCII
  EXPECT_FALSE(text::ascii_iequal("[", "{"));                // 0x5B and 0x7B are no letters
  EXPECT_TRUE(text::ascii_space('\v'));
  EXPECT_FALSE(text::ascii_space('\0'));
}

// Every maximal subpart of a well-formed sequence gives one U+FFFD; the long cases put the fault past the
// eight-byte steps of the ASCII scan.
TEST(TextUtf8, RepairReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", R},
      {"\x80\x80", R + R},
      {"\xC0\xAF", R + R},                  // overlong lead
      {"\xC0\x80", R + R},                  // overlong NUL
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xE2\x82", R},                      // truncated: one replacement
      {"\xE2\x82x", R + "x"},               //
      {"\xF0\x9F\x98", R},                  //
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF5\xFF", R + R},
      {"0123456789abcdef\xFF", "0123456789abcdef" + R},
      {"01234567\xC3\xBC"
       "89abcdef\xE2\x82",
       "01234567\xC3\xBC"
       "89abcdef" +
           R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::repair_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(text::valid_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(text::valid_utf8(text::repair_utf8(c.in))) << c.in;
  }
}

TEST(TextUtf8, NextCharDecodesAndSkipsLikeRepair) {
  const std::string s = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82x\xFF";
  std::vector<char32_t> chars;
  std::vector<std::string> bytes;
  text::each_char(s, [&](char32_t c, std::string_view b) {
    chars.push_back(c);
    bytes.emplace_back(b);
  });
  EXPECT_EQ(chars, (std::vector<char32_t>{U'a', 0xFC, 0x20AC, 0x1F600, 0xFFFD, U'x', 0xFFFD}));
  EXPECT_EQ(bytes, (std::vector<std::string>{"a", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82",
                                             "x", "\xFF"}));
}

TEST(TextUtf8, AppendEncodesEveryLengthAndReplacesNonCharacters) {
  struct Case {
    char32_t c;
    std::string out;
  };
  const std::vector<Case> cases = {
      {0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, R},  // surrogates are no characters
      {0xDFFF, R},
      {0x110000, R},
      {0xFFFFFFFF, R},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    text::append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + c.out) << static_cast<unsigned long>(c.c);
  }
}

TEST(TextUnicode, LowerAndTrimFollowUnicode) {
  EXPECT_EQ(text::lower("ÄÖÜ ẞ İ"), "äöü ß i\u0307");
  EXPECT_EQ(text::lower("ΣΑΣ"), "σας");  // the full mapping: a final sigma
  EXPECT_EQ(text::lower("A\xFF"
                        "B"),
            "a" + R + "b");
  EXPECT_EQ(text::lower(""), "");

  EXPECT_EQ(text::trim("\u2003 a b \n\u3000"), "a b");
  EXPECT_EQ(text::trim("\u00A0x\u0085"), "x");
  EXPECT_EQ(text::trim(" \t "), "");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::trim(" \xFF "), "\xFF");                  // an invalid byte is no white space
  EXPECT_EQ(text::trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space has no White_Space property
}

TEST(TextDisplay, ReorderingControlsAreDroppedAndNothingElse) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\u202Eecivres-knab", "ecivres-knab"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},
      {"\u2066x\u2067y\u2068z\u2069", "xyz"},
      // the neighbours stay: marks, zero-width characters, the separators, right-to-left letters
      {"\u200E\u200F\u2029\u202F\u2065\u206A", "\u200E\u200F\u2029\u202F\u2065\u206A"},
      {"\u05E9\u05DC\u05D5\u05DD, \u0645\u062D\u0645\u062F",
       "\u05E9\u05DC\u05D5\u05DD, \u0645\u062D\u0645\u062F"},
      // bytes that are not UTF-8 are left for repair_utf8, also a control cut short
      {"\xE2\x80\xFF\xE2\x80", "\xE2\x80\xFF\xE2\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::without_bidi_controls(c.in), c.out) << c.in;
}

TEST(TextPath, LastComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> last;
  };
  const std::vector<Case> cases = {
      {"/home/u/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/home/u/dir/", "dir"},
      {"/home/u/dir/./", "dir"},
      {"a//b", "b"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"/home/..", std::nullopt},
      {"../x", "x"},
      {"/a/.hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    const auto got = text::last_component(c.path);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.last) << c.path;
  }
}

}  // namespace
