/*
 * Serves the embedded interface files. serve percent-decodes the request path, trims a trailing
 * slash and the leading one, and tries up to four keys through find. It then Brotli-decompresses
 * the entry that answered, picks a content type from the body or extension, and attaches the
 * configured security policy to HTML. find adds the leading "/" that table paths carry,
 * binary-searches on the assumption of a sorted table, and falls back to a linear scan.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "records/text.h"
#include "shell/config.h"

namespace assets {

namespace {

// The digit's value, or -1 for anything that is not hexadecimal.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const EmbeddedFile* find(std::span<const EmbeddedFile> table, std::string_view rel) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about a literal joined to a string.
  std::string key(1, '/');
  key += rel;
  // lower_bound is only correct when the table is sorted by path; the scan below covers tables
  // that are not.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedFile& f, const std::string& k) { return f.path < k; });
  if (it != table.end() && it->path == key) return &*it;
  // Tables built by hand (tests) need not be sorted.
  for (const auto& f : table)
    if (f.path == key) return &f;
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist. Decoded bytes are not scanned again, so "%2541" decodes to "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2*16+15 = 47, a '/', which lookup then treats as a separator.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.raw_size, '\0');
  size_t size = out.size();
  // The buffer is sized to the recorded raw_size and the decoder fails if the output exceeds it;
  // on success, size holds the bytes actually written.
  if (BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  out.resize(size);
  return out;
}

std::string content_type(std::string_view path, std::string_view body) {
  // The font signature is checked first, so a font is typed by its content whatever its extension.
  if (body.substr(0, 4) == "wOF2" || body.substr(0, 4) == "wOFF") return "application/font-woff";
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // Only the last component's extension counts, case-insensitively: "/app.JS" is text/javascript,
  // and no dot falls through to application/octet-stream.
  const std::string ext =
      text::ascii_lower(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff" || ext == "woff2") return "application/font-woff";
  return "application/octet-stream";
}

std::optional<Served> serve(std::string_view request_path, std::span<const EmbeddedFile> table) {
  std::string path = percent_decode(request_path);
  // Only one trailing slash is removed.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  const EmbeddedFile* file = find(table, path);
  // For "settings", the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html".
  if (!file) file = find(table, path + ".html");
  if (!file) file = find(table, path + "/index.html");
  if (!file) file = find(table, "index.html");
  if (!file) return std::nullopt;

  auto body = decompress(*file);
  if (!body) return std::nullopt;
  Served out;
  out.path = std::string(file->path);
  out.content_type = content_type(out.path, *body);
  // Decided by the entry that answered, so an unknown path served the start page also gets the
  // policy.
  if (ends_with(out.path, ".html")) out.policy = config::completed_policy();
  out.body = std::move(*body);
  return out;
}

}  // namespace assets
