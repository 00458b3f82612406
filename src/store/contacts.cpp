#include "store/contacts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "records/text.h"
#include "store/store.h"

namespace contacts {

Book BOOK;

namespace {

constexpr std::size_t kSuggestions = 8;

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
  text::each_char(text, [&](char32_t c, std::string_view bytes) {
    pos += bytes.size();
    if (separator(c)) {
      check(pos - bytes.size());
      word = pos;
    }
  });
  check(text.size());
  return found;
}

bool name_separator(char32_t c) {
  return text::white_space(c) || c == '"' || c == '.' || c == ',' || c == '\'' || c == '-';
}
bool address_separator(char32_t c) {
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
    std::string key = text::lower(text::trim(a.address));
    if (key.find('@') == std::string::npos || machine_sender(key)) continue;
    if (std::any_of(own.begin(), own.end(), [&](const std::string& o) { return text::ascii_iequal(o, key); }))
      continue;
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(key, model::Contact{std::nullopt, key, 0, 0}).first;
    model::Contact& c = it->second;
    if (a.name) {
      const std::string_view name = text::trim(*a.name);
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
    const std::string n = c.name ? text::lower(*c.name) : std::string();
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
  const std::string q = text::lower(text::trim(query));
  Held held = book();
  if (q.empty()) return {};
  const auto ranked = rank(held.map(), q, now_ms());
  std::vector<model::Contact> out;
  for (std::size_t i = 0; i < ranked.size() && i < kSuggestions; ++i) out.push_back(*ranked[i].contact);
  return out;
}

}  // namespace contacts
