// Header text: cleaning, message ids in and out of angle brackets, addresses.
#include "mime/mime.h"
#include "records/text.h"

namespace mime {

namespace {

// Leading '<'s and trailing '>'s removed from trimmed text.
std::string strip_brackets(std::string_view text) {
  // Trimming comes first, so brackets behind white space are still found: " <<a@b>> " gives "a@b".
  std::string t(text::trim(text));
  std::size_t b = 0, e = t.size();
  while (b < e && t[b] == '<') ++b;
  while (e > b && t[e - 1] == '>') --e;
  // When the text is nothing but brackets, b meets e and the result is empty: "<>" gives "".
  return t.substr(b, e - b);
}

}  // namespace

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Every C0 control byte, tab and line feed included, and DEL becomes one space each.
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080..U+009F
      // The continuation byte is consumed too, so the two-byte UTF-8 form of a C1 control becomes
      // one space rather than a space followed by a stray byte.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Trimming after the replacement also removes the spaces made from controls at either end, so
  // "\tSubject\r\n" gives "Subject".
  return std::string(text::trim(out));
}

std::optional<std::string> bracket(std::string_view text) {
  std::string rest = strip_brackets(text);
  if (rest.empty()) return std::nullopt;
  return "<" + rest + ">";
}

std::string unbracket(std::string_view text) {
  return strip_brackets(text);
}

std::vector<std::string> ids(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (auto b = bracket(t)) out.push_back(std::move(*b));
  return out;
}

std::optional<model::Address> address(const Message::RawAddress& raw) {
  if (!raw.address) return std::nullopt;
  std::string addr = clean(*raw.address);
  // An address that cleans to nothing, such as one of only controls or spaces, gives no Address at
  // all, whatever the name.
  if (addr.empty()) return std::nullopt;
  model::Address out;
  if (raw.name) {
    std::string name = clean(*raw.name);
    // A name that only repeats the address, as in "a@b" <a@b>, is dropped, and the Address keeps
    // just its address.
    if (!name.empty() && name != addr) out.name = std::move(name);
  }
  out.address = std::move(addr);
  return out;
}

}  // namespace mime
