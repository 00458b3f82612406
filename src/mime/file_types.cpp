// Content types of local files by their extension.
#include <string>

#include "mime/mime.h"
#include "records/text.h"

namespace mime {

// Only the text after the last dot is looked at, lowercased, so "a.tar.gz" counts as "gz". A name
// without a dot is compared whole ("PDF" maps to application/pdf). A name ending in a dot has an
// empty extension and gets the fallback.
std::string guess_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& ch : ext) ch = text::ascii_lower(ch);
  struct Row {
    const char* ext;
    const char* type;
  };
  static constexpr Row kTable[] = {
      {"7z", "application/x-7z-compressed"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"zip", "application/zip"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ics", "text/calendar"},
      {"vcf", "text/vcard"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
  };
  // Exact comparison, row by row over the 28 rows. Any extension not listed falls through to
  // application/octet-stream.
  for (const auto& row : kTable)
    if (ext == row.ext) return row.type;
  return "application/octet-stream";
}

}  // namespace mime
