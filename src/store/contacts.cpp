#include "store/contacts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "store/store.h"

namespace contacts {

Book BOOK;

namespace {

constexpr std::size_t kSuggestions = 8;

// One code point at a time; an invalid sequence reads as U+FFFD of its length.
template <class F>
void each_char(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    f(c < 0 ? 0xFFFD : c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

bool white_space(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}
bool control(UChar32 c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  each_char(s, [&](UChar32 c, std::string_view bytes) {
    if (!white_space(c)) {
      begin = std::min(begin, pos);
      end = pos + bytes.size();
    }
    pos += bytes.size();
  });
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return l(x) == l(y); });
}

bool machine_sender(std::string_view key) {
  for (std::string_view p : {"noreply", "no-reply", "postmaster", "mailer-daemon", "bounce"})
    if (key.starts_with(p)) return true;
  return false;
}

// Whether a word of `text`, a piece between separators, begins with q.
template <class Sep>
bool word_starts_with(std::string_view text, std::string_view q, Sep&& separator) {
  bool found = false;
  std::size_t pos = 0;
  std::size_t word = 0;
  auto check = [&](std::size_t end) {
    if (end > word && text.substr(word, end - word).starts_with(q)) found = true;
  };
  each_char(text, [&](UChar32 c, std::string_view bytes) {
    pos += bytes.size();
    if (separator(c)) {
      check(pos - bytes.size());
      word = pos;
    }
  });
  check(text.size());
  return found;
}

bool name_separator(UChar32 c) {
  return white_space(c) || c == '"' || c == '.' || c == ',' || c == '\'' || c == '-';
}
bool address_separator(UChar32 c) {
  return c == '@' || c == '.' || c == '+' || c == '_' || c == '-';
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path book_file() {
  return store::data_path("contacts.json");
}

}  // namespace

Held book() {
  std::unique_lock<std::mutex> lock(BOOK.mutex);
  if (!BOOK.map) BOOK.map = store::read_json<Map>(book_file()).value_or(Map{});
  return Held(std::move(lock), *BOOK.map);
}

void learn(const std::vector<model::Address>& addresses, std::uint32_t weight,
           const std::vector<std::string>& own) {
  if (addresses.empty()) return;
  Held held = book();
  Map& map = held.map();
  const std::int64_t now = now_ms();
  for (const auto& a : addresses) {
    std::string key = lower(trim(a.address));
    if (key.find('@') == std::string::npos || machine_sender(key)) continue;
    if (std::any_of(own.begin(), own.end(), [&](const std::string& o) { return ascii_iequal(o, key); }))
      continue;
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(key, model::Contact{std::nullopt, key, 0, 0}).first;
    model::Contact& c = it->second;
    if (a.name) {
      const std::string_view name = trim(*a.name);
      if (!name.empty()) c.name = std::string(name);
    }
    c.count = c.count > std::numeric_limits<std::uint32_t>::max() - weight
                  ? std::numeric_limits<std::uint32_t>::max()
                  : c.count + weight;
    c.last_used = std::max(c.last_used, now);
  }
  // A file that exists but cannot be read is kept aside before the book replaces it.
  auto written = store::write_json_keeping(book_file(), map);
  if (!written) {
    const auto& e = written.error();
    std::fprintf(stderr, "[contacts] %s\n", e.detail ? e.detail->c_str() : e.text().c_str());
  }
}

std::vector<Ranked> rank(const Map& book, std::string_view q, std::int64_t now) {
  std::vector<Ranked> out;
  for (const auto& [key, c] : book) {
    const std::string n = c.name ? lower(*c.name) : std::string();
    const std::string_view a = c.address;
    double tier;
    if (a.starts_with(q) || std::string_view(n).starts_with(q))
      tier = 3000;
    else if (word_starts_with(n, q, name_separator) || word_starts_with(a, q, address_separator))
      tier = 2000;
    else if (a.find(q) != std::string_view::npos || n.find(q) != std::string::npos)
      tier = 1000;
    else
      continue;
    const double days = static_cast<double>(std::max<std::int64_t>(0, now - c.last_used)) / 86'400'000.0;
    const double score =
        tier + 10.0 * std::log2(static_cast<double>(c.count) + 1.0) + 10.0 * std::exp2(-days / 30.0);
    out.push_back(Ranked{&c, score});
  }
  std::stable_sort(out.begin(), out.end(), [](const Ranked& x, const Ranked& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.contact->address < y.contact->address;
  });
  return out;
}

std::vector<model::Contact> suggest(std::string_view query) {
  const std::string q = lower(trim(query));
  Held held = book();
  if (q.empty()) return {};
  const auto ranked = rank(held.map(), q, now_ms());
  std::vector<model::Contact> out;
  for (std::size_t i = 0; i < ranked.size() && i < kSuggestions; ++i) out.push_back(*ranked[i].contact);
  return out;
}

std::vector<std::string> split_recipients(std::string_view line) {
  std::vector<std::string> out;
  std::string piece;
  bool quoted = false;
  bool bracketed = false;
  auto finish = [&] {
    const std::string_view t = trim(piece);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (char c : line) {  // the separators are ASCII, so bytes serve
    if (c == '"') quoted = !quoted;
    if (c == '<') bracketed = true;
    if (c == '>') bracketed = false;
    if ((c == ',' || c == ';') && !quoted && !bracketed) {
      finish();
      continue;
    }
    piece += c;
  }
  finish();
  return out;
}

std::string bare_address(std::string_view text) {
  std::string_view part = text;
  const auto open = text.rfind('<');
  if (open != std::string_view::npos) {
    const auto close = text.find('>', open + 1);
    if (close != std::string_view::npos) part = text.substr(open + 1, close - open - 1);
  }
  part = strip_quotes(trim(part));
  std::string out;
  each_char(part, [&](UChar32 c, std::string_view bytes) {
    if (!white_space(c) && !control(c)) out += bytes;
  });
  return out;
}

std::optional<std::string> display_name(std::string_view text) {
  const auto open = text.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view part = strip_quotes(trim(text.substr(0, open)));
  std::string cleaned;
  each_char(part, [&](UChar32 c, std::string_view bytes) {
    if (c != '"' && !control(c)) cleaned += bytes;
  });
  std::string name(trim(cleaned));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string format_contact(const model::Address& address) {
  if (!address.name) return address.address;
  const std::string& name = *address.name;
  if (name.find_first_of("\"@,;<>") != std::string::npos) {
    std::string unquoted;
    for (char c : name)
      if (c != '"') unquoted += c;
    return "\"" + unquoted + "\" <" + address.address + ">";
  }
  return name + " <" + address.address + ">";
}

}  // namespace contacts
