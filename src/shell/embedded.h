// The interface's files, compressed with brotli at build time (see tools/embed.cpp).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace assets {

struct EmbeddedFile {
  std::string_view path;      // "/index.html", "/assets/index-1a2b3c4d.js", ...
  const unsigned char* data;  // brotli stream
  std::size_t size;           // compressed size
  std::size_t raw_size;       // size after decompression
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embedded_files();

}  // namespace assets
