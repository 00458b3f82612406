/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7. Encoding passes printable ASCII
 * through and gathers every other run of characters as UTF-16 code units in a pending buffer,
 * which flush writes as one "&...-" Base64 sequence when ASCII resumes or the text ends. Decoding
 * finds each "&", takes the text up to the next "-", decodes it with b64_decode and pairs the
 * units back into code points. mailbox_name adds the INBOX case on top of decode.
 */
#include "imap/utf7.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "records/text.h"

namespace imap {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Appends "&", the Base64 of the units as big-endian bytes, and "-".
void flush(std::string& out, std::vector<std::uint16_t>& units) {
  // An empty run writes nothing, so flushing before every ASCII byte adds no stray "&-".
  if (units.empty()) return;
  out += '&';
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint16_t u : units) {
    for (int shift = 8; shift >= 0; shift -= 8) {
      acc = (acc << 8) | ((u >> shift) & 0xFF);
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(acc >> bits) & 0x3F];
      }
    }
  }
  // Left-over bits are zero-padded into one last character: U+00E9 is 16 bits, giving "AO" and
  // then "k", so "&AOk-".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  out += '-';
  units.clear();
}

// Base64 in the modified alphabet; "=" padding optional but canonical when present, left-over bits ignored.
std::optional<std::string> b64_decode(std::string_view s) {
  std::size_t pad = 0;
  while (!s.empty() && s.back() == '=') {
    s.remove_suffix(1);
    ++pad;
  }
  const std::size_t rem = s.size() % 4;
  // One left-over character holds only 6 bits, never a byte; padding must fit the remainder, "=="
  // after two characters or "=" after three.
  if (rem == 1) return std::nullopt;
  if (pad != 0 && !((rem == 2 && pad == 2) || (rem == 3 && pad == 1))) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

namespace utf7 {

std::string encode(std::string_view text) {
  const std::string valid = text::repair_utf8(text);
  std::string out;
  out.reserve(valid.size() + 8);
  std::vector<std::uint16_t> pending;
  const std::size_t n = valid.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b >= 0x20 && b <= 0x7E) {
      flush(out, pending);
      out += static_cast<char>(b);
      // A literal "&" becomes "&-" so that decode does not take it as the start of a run.
      if (b == '&') out += '-';
      ++i;
      continue;
    }
    char32_t c = text::next_char(valid, i);
    // Characters beyond the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      pending.push_back(static_cast<std::uint16_t>(0xD800 | (c >> 10)));
      pending.push_back(static_cast<std::uint16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      pending.push_back(static_cast<std::uint16_t>(c));
    }
  }
  flush(out, pending);
  return out;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // The run is everything up to the first "-" after the "&", whatever lies between.
    const std::size_t dash = text.find('-', amp + 1);
    if (dash == std::string_view::npos) {
      out.append(text.substr(amp));
      break;
    }
    i = dash + 1;
    if (dash == amp + 1) {
      out += '&';
      continue;
    }
    const auto bytes = b64_decode(text.substr(amp + 1, dash - amp - 1));
    // UTF-16 needs whole two-byte units; bad Base64 or an odd count leaves the run as text, "&"
    // and "-" included.
    if (!bytes || bytes->size() % 2 != 0) {
      out.append(text.substr(amp, dash - amp + 1));
      continue;
    }
    const std::size_t units = bytes->size() / 2;
    auto unit = [&](std::size_t k) {
      return static_cast<char32_t>((static_cast<unsigned char>((*bytes)[2 * k]) << 8) |
                                   static_cast<unsigned char>((*bytes)[2 * k + 1]));
    };
    for (std::size_t k = 0; k < units; ++k) {
      const char32_t u = unit(k);
      // Only a high surrogate followed by a low one makes a code point; any other surrogate
      // becomes U+FFFD.
      if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
        ++k;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        text::append_utf8(out, 0xFFFD);
      } else {
        text::append_utf8(out, u);
      }
    }
  }
  return out;
}

}  // namespace utf7

std::string mailbox_name(std::string_view raw) {
  // Only a five-byte name can be INBOX, compared byte by byte in lower case: "InBoX" gives
  // "INBOX", "INBOX/Sub" is decoded as it is.
  if (raw.size() == 5) {
    static constexpr char kInbox[] = "inbox";
    bool inbox = true;
    for (std::size_t i = 0; i < 5; ++i)
      if (text::ascii_lower(raw[i]) != kInbox[i]) inbox = false;
    if (inbox) return "INBOX";
  }
  return utf7::decode(raw);
}

}  // namespace imap
