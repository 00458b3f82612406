// Serving the embedded interface files: path lookup, decompression, content type and security policy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded.h"

namespace assets {

struct Served {
  std::string path;                   // the table entry that answered ("/index.html")
  std::string body;                   // decompressed content
  std::string content_type;           // "text/html", "text/javascript", ...
  std::optional<std::string> policy;  // the Content-Security-Policy header, for HTML documents
};

// Answers one request path of the interface's origin: the path is percent-decoded and looked up as itself,
// with ".html", with "/index.html", and finally as the start page. Nothing when even that is missing or a
// stored file does not decompress.
std::optional<Served> serve(std::string_view request_path,
                            std::span<const EmbeddedFile> table = embedded_files());

// The content type of a served file: recognised from the content (fonts), else from the extension.
std::string content_type(std::string_view path, std::string_view body);

// Percent-decoding; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view s);

// Decompresses one table entry; nothing when the stream is broken.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace assets
