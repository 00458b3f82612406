// The failure of one IMAP command.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "records/error.h"

namespace imap {

struct Failure {
  // A tagged completion other than OK: the response code between "[" and "]" (possibly empty) and the text.
  struct Server {
    std::string code;
    std::string text;
    bool operator==(const Server&) const = default;
  };
  // Transport, time-out, size or protocol failure detected by the client.
  using Mail = error::MailError;

  std::variant<Mail, Server> v;

  Failure(Mail m) : v(std::move(m)) {}
  Failure(Server s) : v(std::move(s)) {}
};

// The failure as the core's error: the client's own failure as it is; a server's completion by its response
// code (LIMIT, TOOBIG and OVERQUOTA are "tooLarge", TRYCREATE and NONEXISTENT "noFolder", UNAVAILABLE
// "unreachable", anything else "unknown"), its detail "[CODE] text" or the text alone.
error::MailError mail_error(Failure failure);

// Whether a server's refusal (its response code and text) says the account has too many connections: the
// code LIMIT (RFC 5530), or words such as "too many connections" or "maximum number of connections".
bool too_many_connections(std::string_view code, std::string_view text);
// The same for an error made of such a refusal: "unreachable" with the refusal as its detail. A refused login
// of that kind is not a wrong password, and is tried again soon.
bool too_many_connections(const error::MailError& e);
// The error of a login that the server refused for too many connections: "unreachable", "[CODE] text" or the
// text alone.
error::MailError connection_limit(std::string code, std::string text);

}  // namespace imap
