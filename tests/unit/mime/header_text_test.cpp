// Header text: cleaning, message ids in and out of angle brackets, addresses.
#include <gtest/gtest.h>

#include "mime/mime.h"

namespace {

TEST(MimeHeaderText, CleanReplacesControlsAndTrims) {
  // The tab and the newline each become one space, and the outer blanks are trimmed.
  EXPECT_EQ(mime::clean("  Two\t\nwords  "), "Two  words");
  EXPECT_EQ(mime::clean("a\x7f"
                        "b\xc2\x85"
                        "c"),
            "a b c");                                                // DEL and U+0085
  // Unicode blanks at the ends are trimmed too: U+3000 in front and U+00A0 behind.
  EXPECT_EQ(mime::clean("\xe3\x80\x80Ünïcode\xc2\xa0"), "Ünïcode");  // ideographic space, no-break space
  EXPECT_EQ(mime::clean("in  side"), "in  side");                    // inner white space stays
  EXPECT_EQ(mime::clean("\r\n"), "");
}

TEST(MimeHeaderText, BracketAndUnbracket) {
  struct Case {
    const char* in;
    std::optional<std::string> bracketed;
    const char* bare;
  };
  // "<<id@host>>" loses both bracket pairs. "<>" and "" give no id when bracketed and "" when
  // bare. In "<a>b>" the inner '>' stays.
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
  // Each id is bracketed, and empty or blank ones are dropped.
  EXPECT_EQ(mime::ids({"<a@b>", "<>", "c@d", "  "}), (std::vector<std::string>{"<a@b>", "<c@d>"}));
}

TEST(MimeHeaderText, AddressRules) {
  using R = mime::Message::RawAddress;
  // Without an address there is no Address, whatever the name.
  EXPECT_EQ(mime::address(R{"Anna", std::nullopt}), std::nullopt);
  EXPECT_EQ(mime::address(R{"Anna", " \t "}), std::nullopt);
  // CR and LF in the name each become a space, and the address keeps its letter case.
  EXPECT_EQ(mime::address(R{"Anna\r\nB", "Anna@Example.org"}),
            (model::Address{"Anna  B", "Anna@Example.org"}));
  // A name equal to the address, or one that is only blanks, is dropped.
  EXPECT_EQ(mime::address(R{"a@b.c", "a@b.c"}), (model::Address{std::nullopt, "a@b.c"}));
  EXPECT_EQ(mime::address(R{"   ", "a@b.c"}), (model::Address{std::nullopt, "a@b.c"}));
  EXPECT_EQ(mime::address(R{std::nullopt, " a@b.c "}), (model::Address{std::nullopt, "a@b.c"}));
}

}  // namespace
