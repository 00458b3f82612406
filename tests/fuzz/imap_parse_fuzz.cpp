// Feeds arbitrary server bytes to the IMAP response parser and to everything that reads its values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap/fetched.h"
#include "imap/parse.h"
#include "imap/uids.h"
#include "imap/utf7.h"
#include "records/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Total bytes of all strings: never more than the input (escapes only shrink, literals are slices of it).
std::size_t walk(const imap::parse::Val& v, int depth) {
  check(depth <= imap::parse::Parser::max_depth + 1);
  (void)v.num();
  if (auto t = v.text()) (void)imap::mailbox_name(*t);
  std::size_t bytes = 0;
  if (const auto* s = v.str()) bytes += s->bytes.size();
  if (const auto* l = v.list()) {
    (void)imap::status_unseen(v);
    (void)imap::has_attachment(v);
    for (const auto& item : *l) bytes += walk(item, depth + 1);
  }
  return bytes;
}

std::size_t walk_all(const imap::parse::List& vals) {
  std::size_t bytes = 0;
  for (const auto& v : vals) bytes += walk(v, 1);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buf(reinterpret_cast<const char*>(data), size);

  // The reader asks every line whether a literal follows.
  for (std::size_t start = 0; start < size;) {
    std::size_t end = buf.find('\n', start);
    end = end == std::string_view::npos ? size : end + 1;
    (void)imap::parse::literal_len(buf.substr(start, end - start));
    start = end;
  }

  auto r = imap::parse::parse(buf);
  check(!(size > 0 && buf[0] == '+') || (r && r->as<imap::parse::Continue>()));
  if (r) {
    (void)r->debug();
    if (const auto* n = r->as<imap::parse::Num>()) check(walk_all(n->vals) <= size);
    if (const auto* d = r->as<imap::parse::Data>()) check(walk_all(d->vals) <= size);
    const auto copied = imap::fetched(*r);
    if (copied) check(copied->uid != 0);
    check(imap::fetched(imap::parse::Response(*r)) == copied);
  }

  // Mailbox names: decoding passes anything through; encoding valid text and decoding it gives it back.
  (void)imap::utf7::decode(buf);
  const std::string text = text::repair_utf8(buf);
  const std::string wire = imap::utf7::encode(text);
  for (char c : wire) check(c >= 0x20 && c <= 0x7E);
  check(imap::utf7::decode(wire) == text);

  // UID sets from the input read as 32-bit numbers.
  std::vector<std::uint32_t> uids;
  for (std::size_t i = 0; i + 4 <= size && uids.size() < 512; i += 4)
    uids.push_back(static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
                   static_cast<std::uint32_t>(data[i + 2]) << 16 |
                   static_cast<std::uint32_t>(data[i + 3]) << 24);
  const std::string set = imap::uid_set(uids);
  check(uids.empty() == set.empty());
  return 0;
}
