/*
 * Keeps the address book in BOOK and builds its suggestions. load() reads "contacts.json", then
 * merges each journal line over it, stopping at the first line that fails to parse. learn()
 * changes entries while holding the book's lock and hands only the changed ones to
 * store_changes(). store_changes() either appends them as one journal line or rewrites the whole
 * file and removes the journal. rank() scores every matching entry, and suggest() copies the best
 * ones while the lock is still held, because rank's pointers point into the map.
 */
#include "store/contacts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <unistd.h>

#include "records/text.h"
#include "store/journal.h"
#include "store/store.h"

namespace contacts {

Book BOOK;

namespace {

// The most contacts suggest() returns for one query.
constexpr std::size_t kSuggestions = 8;
// The journal may grow to the size of the book's file, and to at least this.
constexpr std::size_t kMinJournal = 16 * 1024;

// Matches only at the start of the key, so an address such as "support-noreply@…" is still
// learned.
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
  // Checks the last word, which no separator ends.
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

std::filesystem::path journal_file() {
  return store::data_path("contacts.journal");
}

// Takes an entry read from the journal into the book.
void merge(Map& map, const std::string& key, model::Contact c) {
  // Merging keeps a non-empty name, the larger count and the later last use, so reading the same
  // journal line twice gives the same entry.
  auto [it, added] = map.try_emplace(key, c);
  if (added) return;
  model::Contact& e = it->second;
  if (c.name && !c.name->empty()) e.name = std::move(c.name);
  e.count = std::max(e.count, c.count);
  e.last_used = std::max(e.last_used, c.last_used);
}

// Reads the book's files into `book`.
void load(Book& book) {
  Map map;
  const auto file = store::detail::look(book_file());
  // Stays true unless the file parses, so that the next store writes the whole book over a missing
  // or broken file.
  book.whole = true;
  book.file_size = 0;
  if (file.bytes) {
    auto parsed = json::read<Map>(*file.bytes);
    if (parsed) {
      map = std::move(parsed).value();
      book.whole = false;
      book.file_size = file.bytes->size();
    } else {
      store::report(book_file(), parsed.error());
    }
  }
  const std::string log = store::read_file(journal_file()).value_or(std::string());
  std::size_t valid = 0;
  for (std::string_view text : journal::texts(log, valid)) {
    auto entries = json::read<Map>(text);
    if (!entries) {
      // Each entry's text begins 17 bytes into its line, so this is the offset where the failing
      // line starts; the journal counts as good only up to there.
      valid = static_cast<std::size_t>(text.data() - log.data()) - 17;
      break;
    }
    for (auto& [key, c] : *entries) merge(map, key, std::move(c));
  }
  book.journal_size = valid;
  // A journal with a bad or partial tail is never appended to again; the next store rewrites
  // everything.
  if (valid != log.size()) book.whole = true;
  book.map = std::move(map);
}

// Stores the changed entries of the book: one journal line each, or the whole book.
error::Result<void> store_changes(Book& book, const Map& changed) {
  // One line: the entries as the file holds them, by key.
  const std::string lines = book.whole ? std::string() : journal::line(json::write(changed));
  // The journal may grow until it reaches the file's size, or kMinJournal when the file is
  // smaller, so reading it back stays cheap compared with the file.
  if (!book.whole && book.journal_size + lines.size() <= std::max(book.file_size, kMinJournal)) {
    // The expected journal size is passed along, so that an append onto a journal that differs
    // from what this book last read or wrote fails and falls back to a full write.
    auto appended = journal::append(journal_file(), lines, book.journal_size, store::Sync::Durable);
    if (appended) {
      book.journal_size += lines.size();
      return appended;
    }
    // A journal that could not take the lines (or that another writer changed): the whole book instead.
  }
  book.whole = true;
  // A file that exists but cannot be read is kept aside before the book replaces it.
  const std::string bytes = json::write(*book.map);
  auto written = store::write_json_keeping(book_file(), *book.map);
  if (!written) return written;
  // The journal's entries are all in the file now; read over it again they would change nothing.
  ::unlink(journal_file().c_str());
  // Set only after the write succeeded; on failure whole stays true, so the next step writes every
  // change.
  book.whole = false;
  book.file_size = bytes.size();
  book.journal_size = 0;
  return written;
}

}  // namespace

Held book() {
  std::unique_lock<std::mutex> lock(BOOK.mutex);
  // A book is loaded only once per process; afterwards the map in memory is authoritative.
  if (!BOOK.map) load(BOOK);
  return Held(std::move(lock), *BOOK.map);
}

Map read_book() {
  // This book is separate from BOOK and is not locked, so it shows what the files hold now.
  Book fresh;
  load(fresh);
  return std::move(*fresh.map);
}

void learn(const std::vector<model::Address>& addresses, std::uint32_t weight,
           const std::vector<std::string>& own) {
  if (addresses.empty()) return;
  Held held = book();
  Map& map = held.map();
  const std::int64_t now = now_ms();
  Map changed;
  for (const auto& a : addresses) {
    std::string key = text::lower(text::trim(a.address));
    if (key.find('@') == std::string::npos || machine_sender(key)) continue;
    if (std::any_of(own.begin(), own.end(), [&](const std::string& o) { return text::ascii_iequal(o, key); }))
      continue;
    auto it = map.find(key);
    // A new entry starts with count 0 and last use 0, so it is recorded as changed below.
    if (it == map.end()) it = map.emplace(key, model::Contact{std::nullopt, key, 0, 0}).first;
    model::Contact& c = it->second;
    const model::Contact before = c;
    if (a.name) {
      const std::string_view name = text::trim(*a.name);
      if (!name.empty()) c.name = std::string(name);
    }
    // Saturates instead of wrapping around: for a count of 4294967294 and a weight of 5, the count
    // becomes 4294967295.
    c.count = c.count > std::numeric_limits<std::uint32_t>::max() - weight
                  ? std::numeric_limits<std::uint32_t>::max()
                  : c.count + weight;
    c.last_used = std::max(c.last_used, now);
    // An address that appears twice in one call is stored once, with its final state.
    if (!(c == before)) changed.insert_or_assign(it->first, c);
  }
  if (changed.empty()) return;
  auto written = store_changes(BOOK, changed);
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
    // Worked example: a prefix match (tier 3000) with count 3 and a last use 30 days ago scores
    // 3000 + 10·2 + 10·0.5 = 3025. The bonuses are at most 10 for recency and about 320 for the
    // count, so a higher tier always ranks first.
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
  // Loading the book happens even for a blank query. The lock stays held until the copies below
  // are made.
  Held held = book();
  if (q.empty()) return {};
  const auto ranked = rank(held.map(), q, now_ms());
  std::vector<model::Contact> out;
  for (std::size_t i = 0; i < ranked.size() && i < kSuggestions; ++i) out.push_back(*ranked[i].contact);
  return out;
}

}  // namespace contacts
