// IMAP response parser: turns one complete server response into a typed value.
//
// How a reader feeds it
//   The connection assembles one response as a single byte buffer: the first line with its CRLF, and for
//   every line that ends in a literal announcement ("{N}" or "{N+}", see `literal_len`) the N literal bytes
//   followed by the next line, until a line arrives that announces no literal. That whole buffer goes to
//   `parse` once:
//
//     std::string buf;                          // grows as bytes arrive
//     for (;;) {
//       std::size_t line_start = buf.size();
//       read_line_into(buf);                    // up to and including '\n'
//       auto n = imap::parse::literal_len(std::string_view(buf).substr(line_start));
//       if (!n) break;                          // response complete
//       read_exactly_into(buf, *n);             // the literal's bytes, then the next line
//     }
//     std::optional<imap::parse::Response> r = imap::parse::parse(buf);   // nullopt: skip it
//
//   `parse` never throws on server input and never fails loudly: an unreadable buffer gives no response; a
//   list nested deeper than 100 levels is passed over to its end and read as an empty list; a value list that
//   cannot be read to its end (more than `Parser::max_values` values, a bad or short literal, a stray ")" at
//   the top level) is cut there and the response keeps the values read so far. Invalid UTF-8 in words, atoms,
//   codes and texts is replaced by U+FFFD. One pass with one cursor; each literal's bytes are copied exactly
//   once, into their `Str`. Parse time is linear in the buffer; recursion is bounded by the nesting limit,
//   memory by the value limit.
//
// Values
//   `Val` is Nil (an unquoted NIL in any case), Atom (any other unquoted token, as UTF-8 text), Str (a quoted
//   string or a literal, raw bytes) or List (a parenthesised list). `Val::text` gives the text of an Atom or
//   Str, `Val::num` its value as an unsigned decimal number.
//
// Responses
//   Tagged   "<tag> OK|NO|BAD|BYE|PREAUTH [code] text"
//   Status   "* OK|NO|BAD|BYE|PREAUTH [code] text"
//   Num      "* <n> <KIND> values..."       (EXISTS, EXPUNGE, FETCH, RECENT ...)
//   Data     "* <NAME> values..."           (CAPABILITY, LIST, STATUS, SEARCH, FLAGS ...)
//   Continue "+ ..."
//   `status`, `kind` and `name` are ASCII upper-cased; `tag` keeps its case; `code` is the text between "["
//   and the first "]" (empty when there is none), `text` the trimmed rest.
//
// `debug()` gives a stable, human-readable form used in error details, e.g.
//   Num { n: 1, kind: "EXISTS", vals: [] }      Tagged { tag: "a1", status: "OK", code: "", text: "done" }
//   List([Atom("\\Seen"), Str([104, 105]), Nil])
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace imap::parse {

struct Val;
using List = std::vector<Val>;

struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Atom {
  std::string text;  // valid UTF-8
  bool operator==(const Atom&) const = default;
};
struct Str {
  std::string bytes;  // undecoded
  bool operator==(const Str&) const = default;
};

// One IMAP value. Owns its contents.
struct Val {
  std::variant<Nil, Atom, Str, List> v;

  Val() = default;  // Nil
  Val(Nil n) : v(n) {}
  Val(Atom a) : v(std::move(a)) {}
  Val(Str s) : v(std::move(s)) {}
  Val(List l) : v(std::move(l)) {}

  // Builds the alternative T in place from `args` (the parser makes each value this way, once).
  template <class T, class... Args>
  explicit Val(std::in_place_type_t<T> t, Args&&... args) : v(t, std::forward<Args>(args)...) {}

  bool is_nil() const { return std::holds_alternative<Nil>(v); }
  const Atom* atom() const { return std::get_if<Atom>(&v); }
  const Str* str() const { return std::get_if<Str>(&v); }
  const List* list() const { return std::get_if<List>(&v); }
  Atom* atom() { return std::get_if<Atom>(&v); }
  Str* str() { return std::get_if<Str>(&v); }
  List* list() { return std::get_if<List>(&v); }

  // Atom: its text; Str: its bytes as UTF-8 (invalid sequences replaced); Nil and List: none.
  std::optional<std::string> text() const;
  // `text()` as a decimal number: an optional leading "+", then one or more digits, no overflow.
  std::optional<std::uint64_t> num() const;
  // Nil, Atom("x"), Str([120]), List([...]).
  std::string debug() const;

  bool operator==(const Val& o) const { return v == o.v; }
};

struct Tagged {
  std::string tag;
  std::string status;
  std::string code;
  std::string text;
  bool operator==(const Tagged&) const = default;
};
struct Status {
  std::string status;
  std::string code;
  std::string text;
  bool operator==(const Status&) const = default;
};
struct Num {
  std::uint32_t n = 0;
  std::string kind;
  List vals;
  bool operator==(const Num&) const = default;
};
struct Data {
  std::string name;
  List vals;
  bool operator==(const Data&) const = default;
};
struct Continue {
  bool operator==(const Continue&) const = default;
};

// One parsed server response. Owns its texts and values.
struct Response {
  std::variant<Tagged, Status, Num, Data, Continue> v;

  Response() : v(Continue{}) {}
  Response(Tagged r) : v(std::move(r)) {}
  Response(Status r) : v(std::move(r)) {}
  Response(Num r) : v(std::move(r)) {}
  Response(Data r) : v(std::move(r)) {}
  Response(Continue r) : v(r) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&v);
  }
  // Continue, or "Num { n: 1, kind: \"EXISTS\", vals: [] }" and the like.
  std::string debug() const;

  bool operator==(const Response&) const = default;
};

// Parses one complete response: the whole buffer, line ends and literal bytes included.
std::optional<Response> parse(std::string_view buffer);

// About the memory that a parsed response takes: its own size and every string and list it owns (their
// capacity, plus 16 bytes for each allocation). A response of many tiny values takes many times its wire
// size.
std::size_t held_bytes(const Response& response);

// Whether a line (with or without its CRLF) ends in a literal announcement "{N}" or "{N+}" with 1 to 10
// decimal digits, and N.
std::optional<std::uint64_t> literal_len(std::string_view line);

// A cursor over one response buffer.
class Parser {
 public:
  static constexpr int max_depth = 100;
  // Values (at all levels) read from one buffer before parsing stops. Keeps the memory of a response within a
  // few hundred MiB however many tiny values a server packs into it; a SEARCH result of four million UIDs
  // fits.
  static constexpr std::size_t max_values = std::size_t{1} << 22;

  explicit Parser(std::string_view buffer) : buf_(buffer), scratch_(scratch()) {}

  // The next word of the line: blanks skipped, then the bytes up to a blank, CR, LF or the end. The cursor
  // stays on the delimiter. None at the end or on an empty word.
  std::optional<std::string> word();
  // All values from the cursor to the ")" that closes the current list (consumed) or to the end of the
  // buffer.
  List values();

  std::size_t pos() const { return pos_; }
  std::string_view rest() const { return buf_.substr(pos_); }

 private:
  struct Scratch;
  void stop() { pos_ = buf_.size(); }
  void collect();
  bool skip_list();
  static Scratch* scratch();
  void quoted();
  bool literal();
  void atom();

  std::string_view buf_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t count_ = 0;
  // The values of all open lists, innermost last, as plain references into the buffer; a closed list builds
  // its stretch into one exactly sized List, each value made once in its final place.
  Scratch* scratch_;
};

}  // namespace imap::parse
