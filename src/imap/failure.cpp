/*
 * Converts the failure of an IMAP command into the core's MailError, and recognises refusals that
 * say the account has too many connections. A server completion is classed by the first word of
 * its response code, upper-cased, and its detail is written as "[CODE] text". The
 * too_many_connections overload that takes an error reads that bracket form back out of the
 * detail. That form is the one connection_limit writes, so the two must keep the same layout.
 */
#include "imap/failure.h"

#include "records/text.h"

namespace imap {

error::MailError mail_error(Failure failure) {
  if (auto* mail = std::get_if<Failure::Mail>(&failure.v)) return std::move(*mail);
  auto& server = std::get<Failure::Server>(failure.v);
  const auto blank = server.code.find(' ');
  // Only the first word of the code counts, so "trycreate Folder" gives NoFolder. With no blank,
  // find returns npos and substr takes the whole code.
  const std::string first = text::ascii_upper(server.code.substr(0, blank));
  error::Code code = error::Code::Unknown;
  if (first == "LIMIT" || first == "TOOBIG" || first == "OVERQUOTA") {
    code = error::Code::TooLarge;
  } else if (first == "TRYCREATE" || first == "NONEXISTENT") {
    code = error::Code::NoFolder;
  } else if (first == "UNAVAILABLE") {
    code = error::Code::Unreachable;
  }
  if (server.code.empty()) return error::MailError(code, std::move(server.text));
  return error::MailError(code, "[" + server.code + "] " + server.text);
}

bool too_many_connections(std::string_view code, std::string_view text) {
  const std::string first = text::ascii_upper(code.substr(0, code.find(' ')));
  if (first == "LIMIT") return true;
  const std::string words = text::ascii_lower(text);
  return words.find("too many connections") != std::string::npos ||
         words.find("too many simultaneous connections") != std::string::npos ||
         words.find("maximum number of connections") != std::string::npos ||
         words.find("connection limit") != std::string::npos;
}

bool too_many_connections(const error::MailError& e) {
  if (e.code != error::Code::Unreachable || !e.detail) return false;
  std::string_view d = *e.detail;
  if (d.starts_with("[")) {
    const auto close = d.find(']');
    if (close != std::string_view::npos) {
      // The bracketed code is tested alone, so "[LIMIT] busy" matches on its code. Otherwise the
      // text after "]" is searched for the phrases.
      if (too_many_connections(d.substr(1, close - 1), {})) return true;
      d.remove_prefix(close + 1);
    }
  }
  return too_many_connections({}, d);
}

error::MailError connection_limit(std::string code, std::string text) {
  if (code.empty()) return error::MailError(error::Code::Unreachable, std::move(text));
  return error::MailError(error::Code::Unreachable, "[" + code + "] " + text);
}

}  // namespace imap
