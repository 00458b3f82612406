// The strict JSON layer: parsing, writing with UTF-8 repair, number kinds and reader messages.
#include <gtest/gtest.h>

#include <map>

#include "records/json.h"
#include "records/text.h"

namespace {

// Integers that fit in 64 unsigned bits are Unsigned, negatives that fit in a signed 64-bit value
// are Negative, and everything else (any fraction, exponent, -0 or integer out of those ranges) is
// Float; the readers below rely on this to tell a range error from a type error.
TEST(JsonParse, KeepsNumberKindsApart) {
  struct Case {
    const char* text;
    json::Value::Kind kind;
  };
  const Case cases[] = {
      {"0", json::Value::Kind::Unsigned},
      {"18446744073709551615", json::Value::Kind::Unsigned},
      {"18446744073709551616", json::Value::Kind::Float},  // beyond 64 bits
      {"-1", json::Value::Kind::Negative},
      {"-9223372036854775808", json::Value::Kind::Negative},
      {"-9223372036854775809", json::Value::Kind::Float},
      {"-0", json::Value::Kind::Float},
      {"1.0", json::Value::Kind::Float},
      {"1e2", json::Value::Kind::Float},
      {"4.5", json::Value::Kind::Float},
      {"1e-400", json::Value::Kind::Float},  // underflows to zero
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // Both range ends come back exactly through the accessor for their kind.
  EXPECT_EQ(json::parse("18446744073709551615")->as_unsigned(), 18446744073709551615ULL);
  EXPECT_EQ(json::parse("-9223372036854775808")->as_negative(), INT64_MIN);
}

// The rejected forms include empty and whitespace-only text, trailing commas, leading zeros,
// incomplete numbers, 1e400 (it overflows, whereas 1e-400 above is accepted), a raw tab in a
// string, lone surrogate escapes, comments, a leading byte order mark, malformed raw UTF-8 and any
// text after the value.
TEST(JsonParse, RejectsWhatStrictJsonRejects) {
  const char* bad[] = {
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "1.",
      "-",
      ".5",
      "+1",
      "1e",
      "1e400",
      "NaN",
      "nul",
      "tru",
      "'a'",
      "{a:1}",
      "[1 2]",
      "{\"a\" 1}",
      "1 2",
      "\"\\x\"",
      "\"a\tb\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"abc",
      "// c\n1",
      "\xEF\xBB\xBF{}",
      "\"\\u12\"",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",
      "\"\xC0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "[1]x",
  };
  for (const char* text : bad) EXPECT_FALSE(json::parse(text)) << text;
}

// Whitespace is allowed around tokens and after the value, an escaped surrogate pair joins into
// one four-byte character, and \/ becomes a plain slash.
TEST(JsonParse, AcceptsValidText) {
  auto v = json::parse(
      " {\"a\" : [1, -2, 3.5, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\\/\"], \"a\":{}} \r\n");
  ASSERT_TRUE(v) << v.error();
  const auto& obj = v->as_object();
  ASSERT_EQ(obj.size(), 2u);  // a repeated key stays repeated, in order
  EXPECT_EQ(obj[0].first, "a");
  EXPECT_TRUE(obj[1].second.is_object());
  // find returns the first of the repeated keys.
  EXPECT_EQ(v->find("a"), &obj[0].second);
  EXPECT_EQ(obj[0].second.as_array()[6].as_string(), "x\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_TRUE(json::parse("\"\xE2\x82\xAC\xF0\x9F\x98\x80\""));
}

// Nesting 128 deep is accepted and 129 fails with a recursion message; 100000 unclosed brackets
// are rejected as well.
TEST(JsonParse, LimitsNesting) {
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = json::parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos);
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
}

TEST(JsonParse, SyntaxErrorsNamePosition) {
  auto v = json::parse("{\n  \"a\": x}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "expected value at line 2 column 8");
  EXPECT_EQ(json::parse("[1] 2").error(), "trailing characters at line 1 column 5");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  std::string out;
  const char in[] = "q\"b\\/\b\t\n\f\r\x01\x1f\x7f \xC3\xA9";
  json::write_string(out, std::string_view(in, sizeof in - 1));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xC3\xA9\"");
}

// repair_utf8 and json::write make the same replacements, and each written result passes the
// strict reader, which rejects invalid UTF-8, so it reads back as valid text.
TEST(JsonWrite, RepairsInvalidUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // truncated two-byte sequence
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\x80", r + r},                       // overlong: each byte
      {"\xED\xA0\x80", r + r + r},               // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid four-byte sequence stays
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::repair_utf8(c.in), c.out);
    EXPECT_EQ(json::write(c.in), "\"" + c.out + "\"");
    auto back = json::read<std::string>(json::write(c.in));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(text::valid_utf8(*back));
  }
}

// Writing a parsed value reproduces its text byte for byte: repeated keys stay in order, 1.0 keeps
// its fraction and the NUL character stays escaped.
TEST(JsonWrite, ValueRoundTrip) {
  const char* texts[] = {"null", "[true,false,0,18446744073709551615,-5,4.5,1.0]",
                         "{\"b\":1,\"a\":[],\"b\":{}}", "\"\\u0000\""};
  for (const char* t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(json::write(*v), t);
  }
}

// An integer out of range is an invalid value, while any other kind is an invalid type; because
// 1.0 and -0 parse as Float, they are refused as integers, and -0 is echoed as -0.0.
TEST(JsonRead, IntegerRangesAndKinds) {
  struct Case {
    const char* text;
    const char* err;  // nullptr when accepted
  };
  const Case u32[] = {
      {"0", nullptr},
      {"4294967295", nullptr},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4.5", "invalid type: floating point `4.5`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"-0", "invalid type: floating point `-0.0`, expected u32"},
      {"\"42\"", "invalid type: string \"42\", expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : u32) {
    auto v = json::read<std::uint32_t>(c.text);
    if (c.err) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), c.err);
    } else {
      EXPECT_TRUE(v) << c.text << ": " << v.error();
    }
  }
  // A long rejected value is echoed only in part, cut between characters.
  const std::string long_text = "\u00e4" + std::string(5000, 'x');
  // The echo stays within 100 bytes before the ellipsis and cuts only between characters: the
  // two-byte character plus 98 x fills exactly 100, while 99 x plus the two-byte character would
  // make 101, so the cut falls before that character.
  EXPECT_EQ(json::read<std::uint32_t>("\"" + long_text + "\"").error(),
            "invalid type: string \"\u00e4" + std::string(98, 'x') + "\u2026\", expected u32");
  EXPECT_EQ(json::read<std::uint32_t>("\"" + std::string(99, 'x') + "\u00e4\"").error(),
            "invalid type: string \"" + std::string(99, 'x') + "\u2026\", expected u32");
  EXPECT_EQ(json::read<std::uint16_t>("70000").error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(*json::read<std::uint64_t>("18446744073709551615"), 18446744073709551615ULL);
  // One past the u64 maximum parses as Float, so it is reported as a floating point with .0
  // appended.
  EXPECT_EQ(json::read<std::uint64_t>("18446744073709551616").error(),
            "invalid type: floating point `18446744073709551616.0`, expected u64");
  EXPECT_EQ(*json::read<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(json::read<std::int64_t>("9223372036854775808").error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json::read<std::int64_t>("1.5").error(), "invalid type: floating point `1.5`, expected i64");
}

TEST(JsonRead, ListsOptionalsAndMaps) {
  EXPECT_EQ(*json::read<std::vector<std::string>>("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json::read<std::vector<std::string>>("[\"a\",1]").error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json::read<std::vector<std::string>>("{}").error(), "invalid type: map, expected a sequence");
  EXPECT_FALSE(*json::read<std::optional<bool>>("null"));
  EXPECT_TRUE(**json::read<std::optional<bool>>("true"));
  // When a key repeats in a map the last value wins (b becomes 3), and a std::map writes its keys
  // in sorted order.
  auto m = json::read<std::map<std::string, int>>("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(json::write(*m), "{\"a\":2,\"b\":3}");
}

// Reading straight from text still checks the syntax around the value: whitespace is allowed,
// while trailing commas and anything after the value are reported with their positions.
TEST(JsonRead, FromTextChecksWhatItSkips) {
  using V = std::vector<std::map<std::string, bool>>;
  EXPECT_TRUE(json::read<V>(" [ {\"a\" : true} ] \n"));
  EXPECT_EQ(json::read<V>("[{}] x").error(), "trailing characters at line 1 column 6");
  EXPECT_EQ(json::read<V>("[{},]").error(), "trailing comma at line 1 column 5");
  EXPECT_EQ(json::read<V>("[{\"a\":true,}]").error(), "trailing comma at line 1 column 12");
  EXPECT_EQ(json::read<V>("[{\"a\":1}]").error(), "invalid type: integer `1`, expected a boolean");
  // Reading goes in document order: a wrong type is reported before a later syntax error.
  EXPECT_EQ(json::read<V>("[{\"a\":1}, nonsense").error(), "invalid type: integer `1`, expected a boolean");
}

// Syntax errors come in the parser's own words: "tru" runs out at column 3, and "trUe" fails at
// the U in column 3.
TEST(JsonRead, TextErrorsComeBeforeRecordErrors) {
  auto v = json::read<bool>("tru");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(json::read<bool>("trUe").error(), "expected ident at line 1 column 3");
}

}  // namespace

TEST(JsonAscii, EscapesEveryCharacterAboveAsciiAndReadsBackTheSame) {
  const std::string text = json::write(std::vector<std::string>{"Grüße", "日本", "🎉 ok", "a\"b\\c", "plain"});
  const std::string out = json::ascii(text);
  EXPECT_EQ(out, R"(["Gr\u00fc\u00dfe","\u65e5\u672c","\ud83c\udf89 ok","a\"b\\c","plain"])");
  for (unsigned char c : out) EXPECT_LT(c, 0x80);
  EXPECT_EQ(json::parse(out).value(), json::parse(text).value());
  EXPECT_EQ(json::ascii(R"({"a":1})"), R"({"a":1})");
  // bytes that are not UTF-8 stay as they are (a truncated sequence, a lone continuation byte)
  EXPECT_EQ(json::ascii("\"\xC3\""), "\"\xC3\"");
  // A lone continuation byte stays raw, while the valid two-byte sequence right after it is still
  // escaped.
  EXPECT_EQ(json::ascii("\"\x80\xC3\xA4\""), "\"\x80\\u00e4\"");
}
