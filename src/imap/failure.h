// The failure of one IMAP command.
#pragma once

#include <string>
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

}  // namespace imap
