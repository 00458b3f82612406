// The decoded size of base64 contents told from their first and last bytes.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "mail/structure.h"

namespace {

std::string wrapped(std::size_t n, std::size_t width, const std::string& eol) {
  std::string data(n, 'x');
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  const std::string text(b);
  g_free(b);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) out += (i ? eol : "") + text.substr(i, width);
  return out;
}

std::optional<std::uint64_t> size_of(const std::string& contents) {
  const std::size_t probe = 128;
  return mail::structure::base64_size(contents.size(), std::string_view(contents).substr(0, probe),
                                      std::string_view(contents).substr(contents.size() - probe));
}

}  // namespace

TEST(MailStructure, Base64SizeFromTheFirstAndLastBytes) {
  // Padding of none, one and two characters; lines of 76, 64 and 72 characters, CRLF or LF; one long line; a
  // line end after the last line.
  for (std::size_t n : {3000u, 3001u, 3002u, 100000u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(size_of(wrapped(n, 76, "\r\n")), n);
    EXPECT_EQ(size_of(wrapped(n, 64, "\r\n")), n);
    EXPECT_EQ(size_of(wrapped(n, 72, "\n")), n);
    EXPECT_EQ(size_of(wrapped(n, 1u << 20, "\r\n")), n);
    EXPECT_EQ(size_of(wrapped(n, 76, "\r\n") + "\r\n"), n);
  }
  // Lines of different lengths do not fit the rule: the size is then judged otherwise.
  std::string uneven = wrapped(3000, 76, "\r\n");
  uneven.insert(200, "AAAA");
  EXPECT_FALSE(size_of(uneven));
  EXPECT_FALSE(size_of(std::string(300, '\n')));
}
