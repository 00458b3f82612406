// The address book: addresses the user wrote to or received mail from, weighted by use, ranked for completing
// recipients as the user types. Kept in memory behind one process-wide lock; each learning step appends the
// entries it changed, whole, to "contacts.journal" beside "contacts.json" (synced, see store/journal.h), and
// once the journal has grown to the size of the book's file the whole book replaces "contacts.json" and the
// journal goes. Reading takes "contacts.json" and then the journal's entries: a name replaces the stored
// one, counts and last uses only grow, so that reading a journal over a book that already holds it changes
// nothing. The recipient text functions (split_recipients, bare_address, display_name,
// format_contact) are in records/address.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/address.h"
#include "records/model.h"

namespace contacts {

// Key (trimmed, lower-cased address) to entry, in ascending byte order of the keys.
using Map = std::map<std::string, model::Contact>;

// The process-wide book: absent until the first operation loads it from its files; never loaded again.
struct Book {
  std::mutex mutex;
  std::optional<Map> map;
  std::size_t file_size = 0;     // of "contacts.json" as read or written
  std::size_t journal_size = 0;  // of the journal's good lines, as read or written
  bool whole = true;             // the next step writes the whole book ("contacts.json" is missing or broken,
                                 // or the journal ends in a bad line)
};
extern Book BOOK;

// The held lock over the loaded book. Hold it only for a short step that never waits.
class Held {
 public:
  Map& map() { return *map_; }

 private:
  friend Held book();
  Held(std::unique_lock<std::mutex> lock, Map& map) : lock_(std::move(lock)), map_(&map) {}
  std::unique_lock<std::mutex> lock_;
  Map* map_;
};

// Takes BOOK, loading it when it is absent (a missing or broken file gives an empty book).
Held book();

// "contacts.json" with the journal applied, read anew (what the next start loads).
Map read_book();

// Learns the addresses with the given weight: keys are trimmed and lower-cased; addresses without '@', the
// user's own (compared without regard to ASCII case) and machine senders (noreply, no-reply, postmaster,
// mailer-daemon, bounce at the start) are skipped; a non-blank name replaces the stored one; the count
// saturates; the last use only moves forward. Stores the entries it changed (nothing when none); a write
// failure is logged as "[contacts] ..." and the book keeps the changes (the next step writes them all).
void learn(const std::vector<model::Address>& addresses, std::uint32_t weight,
           const std::vector<std::string>& own);

// At most 8 copies of the best contacts for a typed query (trimmed and lower-cased; blank gives none).
std::vector<model::Contact> suggest(std::string_view query);

struct Ranked {
  const model::Contact* contact;  // points into the ranked book
  double score;
};

// The ranking step of suggest: every contact of `book` that matches the lower-cased query `q`, scored by
// tier (3000 prefix of address or name, 2000 prefix of a word, 1000 anywhere) + 10·log2(count + 1) +
// 10·2^(-days since last use / 30), best first; equal scores by address ascending.
std::vector<Ranked> rank(const Map& book, std::string_view q, std::int64_t now_ms);

}  // namespace contacts
