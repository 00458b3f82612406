// Bytes for tests and benchmarks: data that no compression shrinks, and base64 as messages carry it.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace test_bytes {

// n bytes of every value in a stable pseudo-random order: the same for the same seed in every run.
inline std::string noise(std::size_t n, std::uint32_t seed = 2654435761u) {
  std::string out(n, '\0');
  std::uint32_t x = seed ? seed : 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The data in base64, in lines of 76 characters each ended by CRLF.
inline std::string base64_lines(std::string_view data) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  const std::size_t len = std::strlen(b);
  std::string out;
  out.reserve(len / 76 * 78 + 80);
  for (std::size_t i = 0; i < len; i += 76) {
    out.append(b + i, std::min<std::size_t>(76, len - i));
    out += "\r\n";
  }
  g_free(b);
  return out;
}

// The data uuencoded as a file of this name, from its "begin" line to its "end" line, lines ended by CRLF.
inline std::string uuencode_lines(std::string_view data, std::string_view name) {
  auto put = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : v + 32); };
  std::string out = "begin 644 " + std::string(name) + "\r\n";
  for (std::size_t i = 0; i < data.size(); i += 45) {
    const std::string_view line = data.substr(i, 45);
    out += put(static_cast<unsigned>(line.size()));
    for (std::size_t k = 0; k < line.size(); k += 3) {
      unsigned v = 0;
      for (std::size_t j = 0; j < 3; ++j)
        v = v << 8 | (k + j < line.size() ? static_cast<unsigned char>(line[k + j]) : 0u);
      for (int s = 18; s >= 0; s -= 6) out += put((v >> s) & 63);
    }
    out += "\r\n";
  }
  return out + "`\r\nend\r\n";
}

}  // namespace test_bytes
