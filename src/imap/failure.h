// The failure of one IMAP command.
#pragma once

#include <string>
#include <variant>

#include "error.h"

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

}  // namespace imap
