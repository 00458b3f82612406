#include "imap/parse.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <iterator>
#include <type_traits>

#include "records/text.h"

namespace imap::parse {

namespace {

// The first position in [i, n) that holds one of the bytes `Cs`, or n. `high` collects the top bits of the
// bytes passed over (non-zero when any of them is not ASCII). Sixteen bytes at a time where SSE2 is there.
template <char... Cs>
std::size_t find_any(const char* p, std::size_t i, std::size_t n, unsigned& high) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const auto top = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (m != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
      high |= top & ((1u << k) - 1);
      return i + k;
    }
    high |= top;
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (((c == Cs) || ...)) return i;
    high |= static_cast<unsigned char>(c) & 0x80;
  }
  return n;
}

bool is_status_word(std::string_view w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "BYE" || w == "PREAUTH";
}

// An optional leading "+", then one or more decimal digits, no overflow past `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void escape_text(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (const char* e = text::c_escape(ch)) {
      out += e;
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
    } else {
      out += ch;
    }
  }
  out += '"';
}

void debug_vals(std::string& out, const List& vals);

void debug_val(std::string& out, const Val& v) {
  if (v.is_nil()) {
    out += "Nil";
  } else if (const Atom* a = v.atom()) {
    out += "Atom(";
    escape_text(out, a->text);
    out += ')';
  } else if (const Str* s = v.str()) {
    out += "Str([";
    bool first = true;
    for (char c : s->bytes) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(static_cast<unsigned char>(c));
    }
    out += "])";
  } else {
    out += "List(";
    debug_vals(out, *v.list());
    out += ')';
  }
}

void debug_vals(std::string& out, const List& vals) {
  out += '[';
  bool first = true;
  for (const Val& v : vals) {
    if (!first) out += ", ";
    first = false;
    debug_val(out, v);
  }
  out += ']';
}

void field(std::string& out, bool first, const char* name, std::string_view text) {
  out += first ? " " : ", ";
  out += name;
  out += ": ";
  escape_text(out, text);
}

}  // namespace

std::optional<std::string> Val::text() const {
  if (const Atom* a = atom()) return a->text;
  if (const Str* s = str()) return text::repair_utf8(s->bytes);
  return std::nullopt;
}

std::optional<std::uint64_t> Val::num() const {
  if (const Atom* a = atom()) return parse_decimal(a->text, UINT64_MAX);
  if (const Str* s = str())
    return parse_decimal(s->bytes, UINT64_MAX);  // digits are ASCII: no decoding needed
  return std::nullopt;
}

std::string Val::debug() const {
  std::string out;
  debug_val(out, *this);
  return out;
}

std::string Response::debug() const {
  std::string out;
  if (const auto* t = as<Tagged>()) {
    out += "Tagged {";
    field(out, true, "tag", t->tag);
    field(out, false, "status", t->status);
    field(out, false, "code", t->code);
    field(out, false, "text", t->text);
  } else if (const auto* s = as<Status>()) {
    out += "Status {";
    field(out, true, "status", s->status);
    field(out, false, "code", s->code);
    field(out, false, "text", s->text);
  } else if (const auto* n = as<Num>()) {
    out += "Num { n: " + std::to_string(n->n);
    field(out, false, "kind", n->kind);
    out += ", vals: ";
    debug_vals(out, n->vals);
  } else if (const auto* d = as<Data>()) {
    out += "Data {";
    field(out, true, "name", d->name);
    out += ", vals: ";
    debug_vals(out, d->vals);
  } else {
    return "Continue";
  }
  out += " }";
  return out;
}

std::optional<std::uint64_t> literal_len(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  line.remove_suffix(1);
  // At most 10 digits and a "+" may lie between the braces, so only the last 12 bytes need looking at: a "{"
  // further back than that can only give an over-long count.
  const std::size_t window = line.size() < 12 ? line.size() : 12;
  const std::string_view tail = line.substr(line.size() - window);
  const std::size_t open = tail.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = tail.substr(open + 1);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

namespace {

// Bytes of the buffer that become an Atom or a Str right in its place in a list (no string moved after it).
template <class T>
struct Made {
  const char* p;
  std::size_t n;
  operator T() const { return T{std::string(p, n)}; }
};

}  // namespace

// One value of an open list: a stretch of the buffer that becomes a Nil, an Atom (ASCII only) or a Str when
// its list closes, or a value already made (a nested list, an unescaped string, a decoded atom) waiting in
// `made`.
struct Parser::Scratch {
  enum Kind : unsigned char { kNil, kAtom, kStr, kMade };
  struct Ref {
    std::size_t at;
    std::size_t len;
    Kind kind;
  };
  std::vector<Ref> refs;  // in use up to `top`; grown by hand so that a push stays a few stores
  std::size_t top = 0;
  std::vector<Val> made;

  void push(std::size_t at, std::size_t len, Kind kind) {
    if (top == refs.size()) refs.resize(refs.size() * 2 + 64);
    Ref& r = refs[top++];
    r.at = at;
    r.len = len;
    r.kind = kind;
  }
};

Parser::Scratch* Parser::scratch() {
  // One per thread: values() always leaves it as it found it, so parsers never see each other's entries.
  thread_local Scratch stack;
  return &stack;
}

std::optional<std::string> Parser::word() {
  const std::size_t n = buf_.size();
  while (pos_ < n && buf_[pos_] == ' ') ++pos_;
  if (pos_ >= n) return std::nullopt;
  const std::size_t start = pos_;
  while (pos_ < n && buf_[pos_] != ' ' && buf_[pos_] != '\r' && buf_[pos_] != '\n') ++pos_;
  if (pos_ == start) return std::nullopt;
  return text::repair_utf8(buf_.substr(start, pos_ - start));
}

void Parser::quoted() {
  // The cursor is on the opening quote. A string without backslashes stays a stretch of the buffer.
  ++pos_;
  const std::size_t n = buf_.size();
  const char* p = buf_.data();
  unsigned high = 0;
  std::size_t run = find_any<'"', '\\'>(p, pos_, n, high);
  if (run >= n || p[run] == '"') {
    scratch_->push(pos_, run - pos_, Scratch::kStr);
    pos_ = run < n ? run + 1 : n;  // no closing quote: the rest of the buffer
    return;
  }
  std::string out(p + pos_, run - pos_);
  pos_ = run;
  for (;;) {
    // A backslash takes the next byte literally; one at the very end is dropped.
    if (pos_ + 1 < n) out += p[pos_ + 1];
    pos_ += 2;
    if (pos_ >= n) break;
    run = find_any<'"', '\\'>(p, pos_, n, high);
    out.append(p + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) break;
    if (p[pos_] == '"') {
      ++pos_;
      break;
    }
  }
  if (pos_ > n) pos_ = n;
  scratch_->push(0, 0, Scratch::kMade);
  scratch_->made.emplace_back(Str{std::move(out)});
}

bool Parser::literal() {
  // The cursor is on the "{".
  const std::size_t n = buf_.size();
  if (pos_ + 1 >= n) return false;
  const void* lf = std::memchr(buf_.data() + pos_ + 1, '\n', n - pos_ - 1);
  if (!lf) return false;
  const std::size_t lf_pos = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data());
  const auto len = literal_len(buf_.substr(pos_, lf_pos - pos_ + 1));
  if (!len) return false;
  const std::size_t start = lf_pos + 1;
  if (n - start < *len) return false;
  // Its bytes are copied once, when the list that holds it closes.
  scratch_->push(start, static_cast<std::size_t>(*len), Scratch::kStr);
  pos_ = start + static_cast<std::size_t>(*len);
  return true;
}

void Parser::atom() {
  // The cursor is kept in a local: the byte reads may alias the members as far as the compiler knows.
  const char* p = buf_.data();
  const std::size_t n = buf_.size();
  const std::size_t start = pos_;
  std::size_t i = start;
  unsigned high = 0;  // non-zero when a byte >= 0x80 was seen
  for (;;) {
    i = find_any<' ', '(', ')', '[', '\r', '\n'>(p, i, n, high);
    if (i >= n || p[i] != '[') break;
    // Inside brackets blanks and parentheses belong to the atom; the first "]" ends the stretch.
    i = find_any<']', '\r', '\n'>(p, i + 1, n, high);
    if (i >= n || p[i] != ']') break;
    ++i;
  }
  pos_ = i;
  const std::size_t len = i - start;
  const char* a = p + start;
  if (len == 3 && (a[0] | 0x20) == 'n' && (a[1] | 0x20) == 'i' && (a[2] | 0x20) == 'l') {
    scratch_->push(start, 0, Scratch::kNil);
  } else if (high != 0) {
    scratch_->push(0, 0, Scratch::kMade);
    scratch_->made.emplace_back(Atom{text::repair_utf8(std::string_view(a, len))});
  } else {
    scratch_->push(start, len, Scratch::kAtom);
  }
}

List Parser::values() {
  Scratch& sc = *scratch_;
  auto& made = sc.made;
  const std::size_t mark = sc.top;
  const std::size_t made_mark = made.size();
  collect();
  List out;
  out.reserve(sc.top - mark);
  const char* p = buf_.data();
  const Scratch::Ref* refs = sc.refs.data();
  std::size_t next_made = made_mark;
  for (std::size_t i = mark; i < sc.top; ++i) {
    const Scratch::Ref r = refs[i];
    switch (r.kind) {
      case Scratch::kNil:
        out.emplace_back();
        break;
      case Scratch::kAtom:
        out.emplace_back(std::in_place_type<Atom>, Made<Atom>{p + r.at, r.len});
        break;
      case Scratch::kStr:
        out.emplace_back(std::in_place_type<Str>, Made<Str>{p + r.at, r.len});
        break;
      case Scratch::kMade:
        out.push_back(std::move(made[next_made++]));
        break;
    }
  }
  sc.top = mark;
  made.erase(made.begin() + static_cast<std::ptrdiff_t>(made_mark), made.end());
  // Keep the scratch space for the next response, unless a huge one blew it up.
  if (mark == 0 && sc.refs.size() > 65536) std::vector<Scratch::Ref>().swap(sc.refs);
  if (made_mark == 0 && made.capacity() > 4096) std::vector<Val>().swap(made);
  return out;
}

bool Parser::skip_list() {
  // The cursor is after the "(". The same tokens as collect() reads, without building any value and without
  // recursion: quoted strings, literals and bracketed stretches of atoms may hold parentheses of their own.
  const char* p = buf_.data();
  const std::size_t n = buf_.size();
  std::size_t open = 1;
  unsigned high = 0;
  while (pos_ < n) {
    pos_ = find_any<'(', ')', '"', '[', '{'>(p, pos_, n, high);
    if (pos_ >= n) break;
    switch (p[pos_]) {
      case '(':
        ++open;
        ++pos_;
        break;
      case ')':
        ++pos_;
        if (--open == 0) return true;
        break;
      case '"':
        for (++pos_; pos_ < n && p[pos_] != '"'; ++pos_)
          if (p[pos_] == '\\') ++pos_;
        if (pos_ < n) ++pos_;
        break;
      case '[':
        pos_ = find_any<']', '\r', '\n'>(p, pos_ + 1, n, high);
        if (pos_ < n && p[pos_] == ']') ++pos_;
        break;
      default: {  // '{': a literal where a value starts (its bytes skipped), else a byte of an atom
        const char before = p[pos_ - 1];
        if (before != ' ' && before != '(' && before != ')' && before != '"' && before != '\n') {
          ++pos_;
          break;
        }
        const std::size_t mark = scratch_->top;
        if (!literal()) return false;
        scratch_->top = mark;
      }
    }
  }
  return true;  // the buffer ended first, as values() ends there too
}

void Parser::collect() {
  const char* p = buf_.data();
  const std::size_t n = buf_.size();
  for (;;) {
    std::size_t i = pos_;
    while (i < n && (p[i] == ' ' || p[i] == '\r' || p[i] == '\n')) ++i;
    pos_ = i;
    if (i >= n) return;
    const char c = p[i];
    if (c != ')' && ++count_ > max_values) {
      stop();
      return;
    }
    switch (c) {
      case '"':
        quoted();
        break;
      case '(': {
        ++pos_;
        if (depth_ >= max_depth) {
          // Too deep to build: passed over to its end and read as an empty list, so that the values after it
          // (a header section after a body structure) are still read.
          if (!skip_list()) {
            stop();
            return;
          }
          scratch_->push(0, 0, Scratch::kMade);
          scratch_->made.emplace_back(std::in_place_type<List>);
          break;
        }
        ++depth_;
        List inner = values();
        --depth_;
        scratch_->push(0, 0, Scratch::kMade);
        scratch_->made.emplace_back(std::in_place_type<List>, std::move(inner));
        break;
      }
      case ')':
        ++pos_;
        return;
      case '{':
        if (!literal()) {
          stop();
          return;
        }
        break;
      default:
        atom();
    }
  }
}

std::optional<Response> parse(std::string_view buf) {
  if (!buf.empty() && buf[0] == '+') return Response(Continue{});
  Parser p(buf);
  auto w1 = p.word();
  if (!w1) return std::nullopt;
  auto w2 = p.word();
  if (!w2) return std::nullopt;
  std::string second = text::ascii_upper(std::move(*w2));

  if (is_status_word(second)) {
    std::string_view rest = p.rest();
    while (!rest.empty() && text::ascii_space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && text::ascii_space(rest.back())) rest.remove_suffix(1);
    const std::string decoded = text::repair_utf8(rest);
    std::string code, text;
    const std::size_t close = decoded.find(']');
    if (!decoded.empty() && decoded[0] == '[' && close != std::string::npos) {
      code = decoded.substr(1, close - 1);
      text = std::string(text::trim(std::string_view(decoded).substr(close + 1)));
    } else {
      text = decoded;
    }
    if (*w1 == "*") return Response(Status{std::move(second), std::move(code), std::move(text)});
    return Response(Tagged{std::move(*w1), std::move(second), std::move(code), std::move(text)});
  }

  if (*w1 != "*") return std::nullopt;

  if (const auto n = parse_decimal(second, UINT32_MAX)) {
    auto w3 = p.word();
    if (!w3) return std::nullopt;
    std::string kind = text::ascii_upper(std::move(*w3));
    List vals = p.values();
    return Response(Num{static_cast<std::uint32_t>(*n), std::move(kind), std::move(vals)});
  }
  List vals = p.values();
  return Response(Data{std::move(second), std::move(vals)});
}

namespace {

// What the allocator hands out for one block, with its bookkeeping.
constexpr std::size_t kPerAllocation = 16;

std::size_t string_heap(const std::string& s) {
  // A string within its own small buffer allocates nothing.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 + kPerAllocation : 0;
}

std::size_t list_heap(const List& list);

std::size_t val_heap(const Val& v) {
  if (const auto* a = v.atom()) return string_heap(a->text);
  if (const auto* s = v.str()) return string_heap(s->bytes);
  if (const auto* l = v.list()) return list_heap(*l);
  return 0;
}

std::size_t list_heap(const List& list) {
  if (list.capacity() == 0) return 0;
  std::size_t n = list.capacity() * sizeof(Val) + kPerAllocation;
  for (const auto& v : list) n += val_heap(v);
  return n;
}

}  // namespace

std::size_t held_bytes(const Response& response) {
  std::size_t n = sizeof(Response);
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Tagged>) {
          n += string_heap(r.tag) + string_heap(r.status) + string_heap(r.code) + string_heap(r.text);
        } else if constexpr (std::is_same_v<T, Status>) {
          n += string_heap(r.status) + string_heap(r.code) + string_heap(r.text);
        } else if constexpr (std::is_same_v<T, Num>) {
          n += string_heap(r.kind) + list_heap(r.vals);
        } else if constexpr (std::is_same_v<T, Data>) {
          n += string_heap(r.name) + list_heap(r.vals);
        }
      },
      response.v);
  return n;
}

}  // namespace imap::parse
