/*
 * Reads server values into program records: a FETCH response into Fetched, STATUS counts, BODY
 * item names and the attachment test. fetched_impl serves both fetched overloads and copies or
 * moves each value according to the constness of the response it gets. flags_line is a
 * hand-written fast path that must give the same record as fetched on every line it accepts. So
 * both lower-case flags, refuse UID 0 and let a repeated FLAGS replace the set. body_item reads an
 * item name from the front of a text, and body_item_ending retries it at each earlier "BODY" to
 * find the one that ends the text.
 */
#include "imap/fetched.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include "records/text.h"

namespace imap {

namespace {

using parse::List;
using parse::Val;

// The raw text of an atom or the bytes of a string, without decoding (enough for ASCII keyword comparisons).
const std::string* raw_text(const Val& v) {
  if (const auto* a = v.atom()) return &a->text;
  if (const auto* s = v.str()) return &s->bytes;
  return nullptr;
}

bool is_word(const Val& v, std::string_view word) {
  const std::string* t = raw_text(v);
  return t && text::ascii_iequal(*t, word);
}

template <class R>
std::optional<Fetched> fetched_impl(R&& response) {
  using V = std::conditional_t<std::is_const_v<std::remove_reference_t<R>>, const Val, Val>;
  auto* num = response.template as<parse::Num>();
  if (!num || num->kind != "FETCH" || num->vals.empty()) return std::nullopt;
  auto* items = num->vals.front().list();
  if (!items || items->empty()) return std::nullopt;

  Fetched rec;
  std::string body;
  bool has_body = false;
  // Items come as key/value pairs; the i + 1 bound drops a trailing key that has no value.
  for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
    V& value = (*items)[i + 1];
    // Keys are ASCII words: compared as they stand, with no decoded copy.
    const std::string* key = raw_text((*items)[i]);
    if (!key) return std::nullopt;
    const std::string_view k = *key;
    if (text::ascii_iequal(k, "UID")) {
      const auto n = value.num();
      // A UID that is not a number or exceeds 32 bits rejects the whole response rather than being
      // truncated.
      if (!n || *n > UINT32_MAX) return std::nullopt;
      rec.uid = static_cast<std::uint32_t>(*n);
    } else if (text::ascii_iequal(k, "FLAGS")) {
      // Cleared first, so that a repeated FLAGS item replaces the set instead of merging into it.
      // A value that is not a list leaves the set empty.
      rec.flags.clear();
      if (const List* flags = value.list()) {
        for (const Val& f : *flags) {
          auto t = f.text();
          if (!t) continue;
          for (char& c : *t) c = text::ascii_lower(c);
          rec.flags.insert(std::move(*t));
        }
      }
    } else if (text::ascii_iequal(k, "RFC822.SIZE")) {
      rec.size = value.num().value_or(0);
    } else if (text::ascii_iequal(k, "INTERNALDATE")) {
      rec.internaldate = value.text();
    } else if (text::ascii_iequal(k, "BODYSTRUCTURE")) {
      if constexpr (std::is_const_v<V>)
        rec.bodystructure = value;
      else
        rec.bodystructure = std::move(value);
    } else if (k.size() >= 5 && text::ascii_iequal(k.substr(0, 5), "BODY[")) {
      // Kept aside until the end: a later BODY[...] item replaces an earlier one, NIL leaves none.
      has_body = true;
      // Cleared even when the new value turns out to be NIL, so a later NIL item leaves no body at
      // all.
      body.clear();
      if constexpr (std::is_const_v<V>) {
        if (const auto* s = value.str())
          body = s->bytes;
        else if (const auto* a = value.atom())
          body = a->text;
        else
          has_body = false;
      } else {
        if (auto* s = value.str())
          body = std::move(s->bytes);
        else if (auto* a = value.atom())
          body = std::move(a->text);
        else
          has_body = false;
      }
    }
  }
  // A response with no UID item, or with UID 0, gives no record. The body is stored only now, so
  // the last BODY item alone decides it.
  if (rec.uid == 0) return std::nullopt;
  if (has_body) rec.body = std::move(body);
  return rec;
}

// Parameters are read as key/value pairs, like FETCH items, and the key "name" may appear in any
// letter case.
bool has_name_param(const Val& params) {
  const List* l = params.list();
  if (!l) return false;
  for (std::size_t i = 0; i + 1 < l->size(); i += 2)
    if (is_word((*l)[i], "name")) return true;
  return false;
}

}  // namespace

std::optional<Fetched> fetched(const parse::Response& response) {
  return fetched_impl(response);
}
std::optional<Fetched> fetched(parse::Response&& response) {
  // Once named, the rvalue parameter is an lvalue, so R deduces as a non-const reference and
  // fetched_impl moves from it.
  return fetched_impl(response);
}

namespace {

// A cursor over one line for flags_line: every step either matches exactly or fails.
struct LineCursor {
  std::string_view s;
  std::size_t i = 0;

  bool eat(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // A word given in small letters, met in any letter case.
  bool eat_word(std::string_view lower) {
    // No underflow can occur here: every step advances i only while it stays within s.size().
    if (s.size() - i < lower.size()) return false;
    for (std::size_t k = 0; k < lower.size(); ++k)
      if (text::ascii_lower(s[i + k]) != lower[k]) return false;
    i += lower.size();
    return true;
  }
  // 1 to 10 decimal digits that fit in 32 bits.
  std::optional<std::uint32_t> number() {
    std::uint64_t v = 0;
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - from < 10)
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    // An eleventh digit fails rather than being left for the next step. "4294967296" has ten
    // digits but exceeds UINT32_MAX, so it fails too.
    if (i == from || v > UINT32_MAX || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  // A flag: an optional leading backslash, then letters, digits and "$_-.+" (what flags and keywords
  // are made of as a rule); lower-cased.
  std::optional<std::string> flag() {
    const std::size_t from = i;
    if (i < s.size() && s[i] == '\\') ++i;
    const std::size_t body = i;
    while (i < s.size()) {
      const char c = s[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '$' || c == '_' || c == '-' || c == '.' || c == '+';
      if (!ok) break;
      ++i;
    }
    // A lone backslash is no flag. The backslash is kept in the result, so "\Seen" gives "\seen".
    if (i == body) return std::nullopt;
    return text::ascii_lower(s.substr(from, i - from));
  }
};

}  // namespace

bool flags_line(std::string_view line, Fetched& rec) {
  LineCursor c{line};
  // The message number is checked but not kept.
  if (!c.eat('*') || !c.eat(' ') || !c.number() || !c.eat(' ') || !c.eat_word("fetch") || !c.eat(' ') ||
      !c.eat('('))
    return false;
  bool has_uid = false;
  // The loop ends at ")", and UID and FLAGS may come in any order or repeat; the last UID wins.
  for (bool first = true;; first = false) {
    if (c.eat(')')) break;
    if (!first && !c.eat(' ')) return false;
    if (c.eat_word("uid")) {
      if (!c.eat(' ')) return false;
      const auto uid = c.number();
      if (!uid || *uid == 0) return false;
      rec.uid = *uid;
      has_uid = true;
    } else if (c.eat_word("flags")) {
      if (!c.eat(' ') || !c.eat('(')) return false;
      rec.flags.clear();
      for (bool first_flag = true; !c.eat(')'); first_flag = false) {
        if (!first_flag && !c.eat(' ')) return false;
        auto f = c.flag();
        if (!f) return false;
        rec.flags.insert(std::move(*f));
      }
    } else {
      return false;
    }
  }
  // Nothing but CRLF may follow the closing ")". A line with trailing text or a bare LF is
  // therefore left to the general parser.
  return has_uid && line.substr(c.i) == "\r\n";
}

std::optional<std::uint32_t> status_unseen(const Val& attributes) {
  return status_item(attributes, "UNSEEN");
}

std::optional<std::uint32_t> status_item(const Val& attributes, std::string_view wanted) {
  const List* l = attributes.list();
  if (!l) return std::nullopt;
  for (std::size_t i = 0; i + 1 < l->size(); i += 2) {
    const Val& key = (*l)[i];
    // Keys that are neither atom nor string are skipped, which guarantees that text() below has a
    // value. The first matching key decides, even when its value is unusable.
    if (!key.atom() && !key.str()) continue;
    if (!text::ascii_iequal(*key.text(), wanted)) continue;
    const auto n = (*l)[i + 1].num();
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  }
  return std::nullopt;
}

bool has_attachment(const Val& v) {
  const List* l = v.list();
  if (!l) return false;
  if (l->size() >= 2 && raw_text(l->front())) {
    const Val& first = l->front();
    const Val& second = (*l)[1];
    // A list that starts with "attachment" and is followed by a parameter list or NIL is taken for
    // a disposition.
    if (is_word(first, "attachment") && (second.list() || second.is_nil())) return true;
    // An application part with a name parameter counts unless one of its fields from the eighth on
    // is a list starting with "inline".
    if (is_word(first, "application") && l->size() >= 7 && has_name_param((*l)[2])) {
      bool inline_disposition = false;
      for (std::size_t i = 7; i < l->size(); ++i) {
        const List* d = (*l)[i].list();
        if (d && !d->empty() && is_word(d->front(), "inline")) inline_disposition = true;
      }
      if (!inline_disposition) return true;
    }
  }
  // Otherwise every element is searched in turn, which reaches the nested parts of a multipart and
  // any disposition list.
  for (const Val& item : *l)
    if (has_attachment(item)) return true;
  return false;
}

std::string BodyItem::key() const {
  if (!origin) return section;
  // Section "2" with origin 0 gives "2<0>". The count is left out of the key.
  return section + "<" + std::to_string(*origin) + ">";
}

std::optional<BodyItem> body_item(std::string_view text, std::size_t* used) {
  // Ten bytes are enough to tell "BODY.PEEK[" (10 bytes) from "BODY[" (5 bytes).
  const std::string upper = text::ascii_upper(text.substr(0, std::min<std::size_t>(text.size(), 10)));
  std::size_t i = 0;
  if (upper.starts_with("BODY.PEEK[")) {
    i = 10;
  } else if (upper.starts_with("BODY[")) {
    i = 5;
  } else {
    return std::nullopt;
  }
  const std::size_t close = text.find(']', i);
  if (close == std::string_view::npos) return std::nullopt;
  BodyItem item;
  // The first "]" ends the section, and it is upper-cased, so "1.mime" becomes "1.MIME".
  item.section = text::ascii_upper(text.substr(i, close - i));
  i = close + 1;
  // "<digits>" or "<digits.digits>"
  auto number = [&](std::uint64_t& v) {
    const std::size_t from = i;
    v = 0;
    // The run stops after 19 digits, which still fit in 64 bits. A longer run then fails at the
    // following "." or ">" check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - from < 19)
      v = v * 10 + static_cast<unsigned>(text[i++] - '0');
    return i > from;
  };
  if (i < text.size() && text[i] == '<') {
    ++i;
    std::uint64_t origin = 0;
    if (!number(origin)) return std::nullopt;
    item.origin = origin;
    if (i < text.size() && text[i] == '.') {
      ++i;
      std::uint64_t count = 0;
      if (!number(count)) return std::nullopt;
      item.count = count;
    }
    if (i >= text.size() || text[i] != '>') return std::nullopt;
    ++i;
  }
  // used runs through the last "]" or ">"; for "BODY[2]<0>" it is 10.
  if (used) *used = i;
  return item;
}

std::optional<BodyItem> body_item_ending(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const std::string upper = text::ascii_upper(text);
  // Candidates are tried from the last "BODY" backwards, so "BODY[1] BODY[2]" yields BODY[2].
  for (std::size_t at = upper.rfind("BODY"); at != std::string::npos;
       at = at == 0 ? std::string::npos : upper.rfind("BODY", at - 1)) {
    // A "BODY" inside a word, such as "XBODY[1]", is not an item start.
    if (at > 0 && upper[at - 1] != ' ' && upper[at - 1] != '(') continue;
    std::size_t used = 0;
    auto item = body_item(text.substr(at), &used);
    // Only an item that reaches the very end of the trimmed text is accepted.
    if (item && at + used == text.size()) return item;
  }
  return std::nullopt;
}

}  // namespace imap
