/*
 * Checks the IMAP response parser. A parameterised table maps single input lines to the expected
 * Response alternative (Continue, Tagged, Status, Num, Data) or to no response at all. Separate
 * tests cover the nesting and value-count bounds, exact literal bytes, literal_len on announcement
 * lines, the Val accessors and the debug rendering. The atom and str helpers wrap strings into Val
 * so that the expected trees stay short.
 */
#include "imap/parse.h"

#include <gtest/gtest.h>

#include <string>

using namespace imap::parse;

namespace {

// Shorthands for the two text alternatives of Val; the table and the later tests build every
// expected tree from these and List or Nil.
Val atom(std::string s) {
  return Atom{std::move(s)};
}
Val str(std::string s) {
  return Str{std::move(s)};
}

// One table row; name becomes the test's suffix through the generator lambda passed to the
// instantiation, and an empty want means parse must return no response.
struct Case {
  const char* name;
  std::string input;
  std::optional<Response> want;
};

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, Parses) {
  const Case& c = GetParam();
  const auto got = parse(c.input);
  // ASSERT rather than EXPECT: the dereference of c.want below is only valid once both sides agree
  // that a response exists.
  ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->debug() : "no response");
  if (got) {
    EXPECT_EQ(*got, *c.want) << got->debug() << "\n  want " << c.want->debug();
  }
}

// A section with a blank inside brackets; the fetch case below expects it back as one atom, so the
// blank inside the brackets does not split the word.
const std::string kSection = "BODY[HEADER.FIELDS (SUBJECT FROM)]";

// Traced examples: 4294967295 still fits as Num, but 4294967296 no longer does, so the line falls
// back to Data with the digits as its name. In "{10}" followed by "abc\r\n", only five bytes
// remain, so reading stops and only A is kept. A failing literal inside an inner list also ends
// the outer list, keeping what was read. "FETCH(UID" stays one word because words split only on
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Responses, ParseTable,
    ::testing::Values(
        Case{"continue_bare", "+\r\n", Continue{}}, Case{"continue_text", "+ go ahead\r\n", Continue{}},
        Case{"tagged_lower_no", "a1 no [TRYCREATE] Mailbox doesn't exist\r\n",
             Tagged{"a1", "NO", "TRYCREATE", "Mailbox doesn't exist"}},
        Case{"tagged_keeps_tag_case", "Ab7 OK done\r\n", Tagged{"Ab7", "OK", "", "done"}},
        Case{"code_with_blank", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
             Status{"OK", "UIDVALIDITY 3857529045", "UIDs valid"}},
        Case{"bracket_without_close", "* OK [ALERT no end\r\n", Status{"OK", "", "[ALERT no end"}},
        Case{"code_only", "* BYE [UNAVAILABLE]\r\n", Status{"BYE", "UNAVAILABLE", ""}},
        Case{"status_no_text", "* PREAUTH\r\n", Status{"PREAUTH", "", ""}},
        Case{"text_unicode_trim", "* OK [X]\xC2\xA0 hi \xE3\x80\x80\r\n", Status{"OK", "X", "hi"}},
        Case{"code_not_trimmed", "* NO [ A ] t\r\n", Status{"NO", " A ", "t"}},
        Case{"status_invalid_utf8", "* NO \xFF\xFE x\r\n", Status{"NO", "", "\xEF\xBF\xBD\xEF\xBF\xBD x"}},
        Case{"num_no_values", "* 23 exists\r\n", Num{23, "EXISTS", {}}},
        Case{"num_alone", "* 23\r\n", std::nullopt},
        Case{"num_plus_sign", "* +5 RECENT\r\n", Num{5, "RECENT", {}}},
        Case{"num_max", "* 4294967295 EXPUNGE\r\n", Num{4294967295u, "EXPUNGE", {}}},
        Case{"num_overflow_is_data", "* 4294967296 EXISTS\r\n", Data{"4294967296", {atom("EXISTS")}}},
        Case{"sign_alone_is_data", "* + X\r\n", Data{"+", {atom("X")}}},
        Case{"search_lower", "* search 2 84\r\n", Data{"SEARCH", {atom("2"), atom("84")}}},
        Case{"search_empty", "* SEARCH\r\n", Data{"SEARCH", {}}},
        Case{"list_line", "* LIST (\\HasNoChildren) \"/\" NIL\r\n",
             Data{"LIST", {List{atom("\\HasNoChildren")}, str("/"), Nil{}}}},
        Case{"quoted_nil_is_str", "* LIST () \"NIL\" nil\r\n", Data{"LIST", {List{}, str("NIL"), Nil{}}}},
        Case{"quoted_escapes", "* X \"a\\\"b\\\\c\"\r\n", Data{"X", {str("a\"b\\c")}}},
        Case{"quoted_escape_any_byte", "* X \"\\q\"\r\n", Data{"X", {str("q")}}},
        Case{"quoted_unclosed_takes_rest", "* X \"ab\r\n", Data{"X", {str("ab\r\n")}}},
        Case{"quoted_trailing_backslash_dropped", "* X \"ab\\", Data{"X", {str("ab")}}},
        Case{"empty_quoted", "* X \"\"\r\n", Data{"X", {str("")}}},
        Case{"fetch_section_and_literal", "* 12 FETCH (" + kSection + " {5}\r\n(\"\r\n)" + ")\r\n",
             Num{12, "FETCH", {List{atom(kSection), str("(\"\r\n)")}}}},
        Case{"literal_nonsync", "* 1 FETCH (BODY[] {3+}\r\nabc UID 4)\r\n",
             Num{1, "FETCH", {List{atom("BODY[]"), str("abc"), atom("UID"), atom("4")}}}},
        Case{"literal_zero", "* X {0}\r\n Y\r\n", Data{"X", {str(""), atom("Y")}}},
        Case{"literal_short_stops", "* X A {10}\r\nabc\r\n", Data{"X", {atom("A")}}},
        Case{"literal_bad_announcement_stops", "* X A {1x}\r\nabc\r\n", Data{"X", {atom("A")}}},
        Case{"literal_no_lf_stops", "* X A {3}", Data{"X", {atom("A")}}},
        Case{"literal_brace_last_byte", "* X A {", Data{"X", {atom("A")}}},
        Case{"literal_inside_list_stops_outer", "* 1 FETCH (A (B {9}\r\nx) C)\r\n",
             Num{1, "FETCH", {List{atom("A"), List{atom("B")}}}}},
        Case{"atom_brackets_dont_nest", "* X a[b[c]d e]\r\n", Data{"X", {atom("a[b[c]d"), atom("e]")}}},
        Case{"atom_bracket_stops_at_crlf", "* X a[b\r\nc]\r\n", Data{"X", {atom("a[b"), atom("c]")}}},
        Case{"atom_keeps_quotes_and_braces", "* X a\"b{c}\r\n", Data{"X", {atom("a\"b{c}")}}},
        Case{"atom_tab_is_atom", "* X \t\r\n", Data{"X", {atom("\t")}}},
        Case{"atom_invalid_utf8", "* X a\xC3(\r\n", Data{"X", {atom("a\xEF\xBF\xBD"), List{}}}},
        Case{"unescaped_and_decoded_values_keep_their_places",
             "* X \"p\\\"q\" (a \"b\\\\c\" (d\xFF) e) \"f\" \xFEg\r\n",
             Data{"X",
                  {str("p\"q"), List{atom("a"), str("b\\c"), List{atom("d\xEF\xBF\xBD")}, atom("e")},
                   str("f"), atom("\xEF\xBF\xBDg")}}},
        Case{"stray_close_ends_top_level", "* X a ) b\r\n", Data{"X", {atom("a")}}},
        Case{"unclosed_list", "* X (a (b\r\n", Data{"X", {List{atom("a"), List{atom("b")}}}}},
        Case{"tagged_non_status_word", "a1 SELECT INBOX\r\n", std::nullopt},
        Case{"single_word", "*\r\n", std::nullopt}, Case{"empty", "", std::nullopt},
        Case{"blank_line", "  \r\n", std::nullopt},
        Case{"words_split_only_on_blank", "* 5 FETCH(UID 1)\r\n", Num{5, "FETCH(UID", {atom("1")}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// nested(2) gives "* X (a (a z)) tail\r\n": each level holds "a" and then the next level.
TEST(Parse, NestingLimit) {
  auto nested = [](int depth) {
    std::string s = "* X ";
    for (int i = 0; i < depth; ++i) s += "(a ";
    s += "z";
    for (int i = 0; i < depth; ++i) s += ")";
    return s + " tail\r\n";
  };
  // 100 levels parse completely.
  auto ok = parse(nested(100));
  ASSERT_TRUE(ok);
  const Val* v = &ok->as<Data>()->vals.at(0);
  // Element 1 of each list is the next inner list, so 99 steps from the outermost list reach the
  // 100th level.
  for (int i = 1; i < 100; ++i) v = &v->list()->at(1);
  EXPECT_EQ(*v->list(), (List{atom("a"), atom("z")}));
  EXPECT_EQ(ok->as<Data>()->vals.at(1), atom("tail"));

  // A list below the 100th level is passed over and read as an empty list; everything after it is read.
  auto cut = parse(nested(3000));
  ASSERT_TRUE(cut);
  // Two values, the outer list and "tail": the parentheses of the passed-over levels are still
  // matched, so tail is read at the top level.
  ASSERT_EQ(cut->as<Data>()->vals.size(), 2u);
  v = &cut->as<Data>()->vals[0];
  for (int i = 1; i < 100; ++i) v = &v->list()->at(1);
  // At the 100th level the 101st list is replaced by an empty list, and the "z" inside it is not
  // kept.
  EXPECT_EQ(*v->list(), (List{atom("a"), List{}}));
  EXPECT_EQ(cut->as<Data>()->vals.at(1), atom("tail"));
}

TEST(Parse, ValuesAfterTooDeepListAreRead) {
  // Parentheses inside quoted strings, bracketed atoms and literals of the passed-over list do not count;
  // the header section after a too deep body structure survives.
  std::string deep(150, '(');
  // The skipped part holds a quoted string with ")" and an escaped quote, a bracketed atom with
  // parentheses, the atom x{y}, and a 3-byte literal whose bytes are ")))". None of these may
  // close a list, otherwise the skip would end early.
  deep += "\"a)\\\")\" BODY[HEADER.FIELDS (X)] x{y} {3}\r\n)))";
  deep += std::string(150, ')');
  const std::string s =
      "* 1 FETCH (UID 7 BODYSTRUCTURE " + deep + " BODY[HEADER] {12}\r\nSubject: s\r\n)\r\n";
  auto r = parse(s);
  ASSERT_TRUE(r);
  const List& vals = *r->as<Num>()->vals.at(0).list();
  // UID, 7, BODYSTRUCTURE, the cut-down deep value, BODY[HEADER] and its literal: six values.
  ASSERT_EQ(vals.size(), 6u);
  EXPECT_EQ(vals[4], atom("BODY[HEADER]"));
  EXPECT_EQ(vals[5], (Val{Str{"Subject: s\r\n"}}));
}

TEST(Parse, DeepNestingFromHostileServerIsBounded) {
  // A million unclosed opening parentheses and no line end; the test passes as long as parse
  // returns a response instead of running out of stack.
  std::string s = "* X " + std::string(1'000'000, '(');
  auto r = parse(s);
  ASSERT_TRUE(r);
}

TEST(Parse, ValueCountIsBounded) {
  // A server packing millions of one-byte values into one response: parsing stops at the limit. Lists count
  // as values; closing parentheses do not.
  const std::size_t n = Parser::max_values + 10;
  std::string s = "* X (a)";
  const std::size_t head = s.size();
  // Pads with blanks, then puts '1' at every odd offset, giving n copies of " 1" after "(a)".
  s.resize(head + 2 * n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[head + 2 * i + 1] = '1';
  auto r = parse(s + "\r\n");
  ASSERT_TRUE(r);
  const auto& vals = r->as<Data>()->vals;
  // The list and its atom "a" both count toward max_values, so the top level holds the list plus
  // max_values - 2 ones, which is max_values - 1 entries.
  EXPECT_EQ(vals.size(), Parser::max_values - 1);
  EXPECT_EQ(vals.front(), Val(List{atom("a")}));
}

TEST(Parse, LiteralBytesAreExact) {
  std::string body;
  // All 256 byte values, including NUL, CR, LF and parentheses, must come back unchanged inside
  // the literal.
  for (int i = 0; i < 256; ++i) body += static_cast<char>(i);
  auto r = parse("* 3 FETCH (UID 9 BODY[] {256}\r\n" + body + ")\r\n");
  ASSERT_TRUE(r);
  const auto& items = *r->as<Num>()->vals.at(0).list();
  // UID, 9, BODY[] and the literal.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].str()->bytes, body);
}

TEST(LiteralLen, Table) {
  struct L {
    std::string line;
    std::optional<std::uint64_t> want;
  };
  // The announcement must end the line, optionally followed by one CRLF or LF, and the last brace
  // counts ("x{1{2}" gives 2). A trailing '+' is allowed but a leading one is not. Ten digits pass
  // even above 32 bits, while eleven digits are refused whatever their value.
  const L cases[] = {
      {"{5}", 5},
      {"* 1 FETCH (BODY[] {1234}\r\n", 1234},
      {"a {7+}\r\n", 7},
      {"a {7}\n", 7},
      {"{0}", 0},
      {"{4294967296}", 4294967296u},
      {"{9999999999}\r\n", 9999999999u},
      {"x{1{2}", 2},
      {"{}", std::nullopt},
      {"{+}", std::nullopt},
      {"{-1}", std::nullopt},
      {"{+1}", std::nullopt},
      {"{12345678901}", std::nullopt},
      {"{5} ", std::nullopt},
      {"{5}\r\n\r\n", std::nullopt},
      {"{5++}", std::nullopt},
      {"{ 5}", std::nullopt},
      {"5}", std::nullopt},
      {"}", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_len(c.line), c.want) << c.line;
}

// num accepts an optional leading '+' and the full 64-bit range, and fails on any sign, letter or
// overflow. text replaces invalid bytes, and both accessors give nothing for Nil and List.
TEST(Val, TextAndNum) {
  EXPECT_EQ(atom("12").num(), 12u);
  EXPECT_EQ(str("+7").num(), 7u);
  EXPECT_EQ(atom("18446744073709551615").num(), UINT64_MAX);
  EXPECT_EQ(atom("18446744073709551616").num(), std::nullopt);
  EXPECT_EQ(atom("-1").num(), std::nullopt);
  EXPECT_EQ(atom("+").num(), std::nullopt);
  EXPECT_EQ(atom("1a").num(), std::nullopt);
  EXPECT_EQ(Val(Nil{}).num(), std::nullopt);
  EXPECT_EQ(Val(List{atom("1")}).num(), std::nullopt);
  EXPECT_EQ(str("a\xFFz").text(), "a\xEF\xBF\xBDz");
  EXPECT_EQ(Val(Nil{}).text(), std::nullopt);
  EXPECT_EQ(Val(List{}).text(), std::nullopt);
}

TEST(Debug, Forms) {
  EXPECT_EQ(Response(Num{1, "EXISTS", {}}).debug(), "Num { n: 1, kind: \"EXISTS\", vals: [] }");
  EXPECT_EQ(Response(Continue{}).debug(), "Continue");
  EXPECT_EQ(Response(Tagged{"a", "OK", "", "say \"hi\"\\\n"}).debug(),
            "Tagged { tag: \"a\", status: \"OK\", code: \"\", text: \"say \\\"hi\\\"\\\\\\n\" }");
  EXPECT_EQ(Response(Status{"BYE", "X", "\x01"}).debug(),
            "Status { status: \"BYE\", code: \"X\", text: \"\\u{1}\" }");
  EXPECT_EQ(Response(Data{"LIST", {List{atom("\\Seen"), Nil{}}, str("hi")}}).debug(),
            "Data { name: \"LIST\", vals: [List([Atom(\"\\\\Seen\"), Nil]), Str([104, 105])] }");
}

}  // namespace
