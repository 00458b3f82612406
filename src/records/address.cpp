/*
 * Reads and writes recipient texts with plain scans and no state. split_recipients tracks quote
 * and angle-bracket state so that separators inside them stay in a piece. bare_address and
 * display_name both cut at the last '<', and format_contact writes the reverse form. The two
 * helpers are shared: control tests a decoded code point, and strip_quotes drops outer quotes.
 */
#include "records/address.h"

#include "records/text.h"

namespace contacts {

namespace {

// C0 controls up to 0x1F, DEL and the C1 range 0x7F..0x9F; the test is on decoded code points, so
// a UTF-8 lead or continuation byte is never taken for a C1 control.
bool control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Drops every leading and trailing quote, not one matched pair: `""a""` becomes `a`.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> split_recipients(std::string_view line) {
  std::vector<std::string> out;
  std::string piece;
  bool quoted = false;
  bool bracketed = false;
  auto finish = [&] {
    const std::string_view t = text::trim(piece);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (char c : line) {  // the separators are ASCII, so bytes serve
    // Each quote toggles the state, so an unbalanced quote keeps the rest of the line in one
    // piece; `"Doe, J" <j@x>, k@y` gives two pieces.
    if (c == '"') quoted = !quoted;
    // Set and cleared, not counted: `<<a>` is closed by the single '>'.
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
  // The last '<' wins: `a <b> <c@d>` gives `c@d`; with no '>' after it the whole text is used.
  const auto open = text.rfind('<');
  if (open != std::string_view::npos) {
    const auto close = text.find('>', open + 1);
    if (close != std::string_view::npos) part = text.substr(open + 1, close - open - 1);
  }
  part = strip_quotes(text::trim(part));
  std::string out;
  text::each_char(part, [&](char32_t c, std::string_view bytes) {
    if (!text::white_space(c) && !control(c)) out += bytes;
  });
  return out;
}

std::optional<std::string> display_name(std::string_view text) {
  const auto open = text.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view part = strip_quotes(text::trim(text.substr(0, open)));
  std::string cleaned;
  text::each_char(part, [&](char32_t c, std::string_view bytes) {
    if (c != '"' && !control(c)) cleaned += bytes;
  });
  std::string name(text::trim(cleaned));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string format_contact(const model::Address& address) {
  if (!address.name) return address.address;
  const std::string& name = *address.name;
  // Example: name `Doe, J` gives `"Doe, J" <addr>`; inner quotes are dropped so the result has
  // exactly one quoted pair.
  if (name.find_first_of("\"@,;<>") != std::string::npos) {
    std::string unquoted;
    for (char c : name)
      if (c != '"') unquoted += c;
    return "\"" + unquoted + "\" <" + address.address + ">";
  }
  return name + " <" + address.address + ">";
}

}  // namespace contacts
