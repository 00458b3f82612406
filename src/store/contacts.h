// The address book: addresses the user wrote to or received mail from, weighted by use, ranked for completing
// recipients as the user types. Kept in memory behind one process-wide lock and copied to "contacts.json"
// after every learning step. The recipient text functions (split_recipients, bare_address, display_name,
// format_contact) are in records/address.h.
#pragma once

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

// The process-wide book: absent until the first operation loads it from "contacts.json"; never loaded again.
struct Book {
  std::mutex mutex;
  std::optional<Map> map;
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

// Takes BOOK, loading "contacts.json" when the book is absent (a missing or broken file gives an empty book).
Held book();

// Learns the addresses with the given weight: keys are trimmed and lower-cased; addresses without '@', the
// user's own (compared without regard to ASCII case) and machine senders (noreply, no-reply, postmaster,
// mailer-daemon, bounce at the start) are skipped; a non-blank name replaces the stored one; the count
// saturates; the last use only moves forward. Rewrites "contacts.json" unless `addresses` is empty; a write
// failure is logged as "[contacts] ..." and the book keeps the changes.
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
