// Messages nested far deeper than any reader follows, for the tests of the list, the reader and the parsers.
#pragma once

#include <string>
#include <string_view>

namespace deepmail {

inline std::string head(std::string_view subject) {
  return "From: Deep Sender <deep@example.org>\r\nTo: me@example.net\r\nSubject: " + std::string(subject) +
         "\r\nDate: Tue, 5 Mar 2024 10:20:30 +0100\r\nMessage-ID: <" + std::string(subject) +
         "@example.org>\r\nMIME-Version: 1.0\r\n";
}

// `levels` multiparts, each the only part of the one above it, around one plain-text part.
inline std::string nested_multiparts(int levels, std::string_view subject) {
  std::string m = head(subject);
  for (int i = 0; i < levels; ++i)
    m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
         std::to_string(i) + "\r\n";
  m += "Content-Type: text/plain\r\n\r\nat the bottom\r\n";
  for (int i = levels - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
  return m;
}

// A readable HTML part, then `levels` message/rfc822 parts, each inside the one before.
inline std::string nested_messages(int levels, std::string_view subject) {
  std::string m = head(subject) +
                  "Content-Type: multipart/mixed; boundary=\"top\"\r\n\r\n--top\r\n"
                  "Content-Type: text/html; charset=utf-8\r\n\r\n<p>The readable part</p>\r\n--top\r\n"
                  "Content-Type: message/rfc822\r\n\r\n";
  for (int i = 0; i < levels; ++i)
    m += "From: inner" + std::to_string(i) + "@example.org\r\nSubject: inner " + std::to_string(i) +
         "\r\nContent-Type: message/rfc822\r\n\r\n";
  m += "From: last@example.org\r\nSubject: last\r\n\r\ninnermost\r\n--top--\r\n";
  return m;
}

}  // namespace deepmail
