// The account test: proves that an address, password and servers work before anything is stored.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "imap/conn.h"
#include "net/runtime.h"
#include "records/error.h"
#include "records/model.h"

namespace mail {

// The time limits of the account test; the defaults are the product's (tests shorten them).
struct TestLimits {
  imap::Timeouts imap;
  net::Duration smtp = std::chrono::seconds(60);
  // How long each server may stay silent after the connection is made (its greeting, or its side of the TLS
  // handshake): far shorter than a read's minute, so that STARTTLS chosen on a port that expects TLS at once
  // (the server waits for the client's handshake while the client waits for a greeting) or a port that
  // accepts and never answers is reported within seconds, as "no greeting within 10 s".
  net::Duration greeting = std::chrono::seconds(10);
};

// Proves that an address, password and servers work before anything is stored: an IMAP login (user name =
// the trimmed address, the password as given) and logout, then an SMTP login with NOOP on fresh connections
// of its own. The IMAP errors of `login` unchanged (SMTP is then not tried); the SMTP failures classified
// (`smtp::verify`): a server that never authenticated the user fails with "smtpAuth", a NOOP not answered
// positively with "unreachable" (its reply, when one came, as detail). Every detail starts with the server
// that failed ("IMAP: ", "SMTP: ", or the name alone). Touches no session, secret or file.
//
// With a `check_id` the test can be cancelled by `cancel(check_id)` (mail/cancel.h) while it runs: it then
// stops at once, closes its connections and fails with "unknown", "cancelled".
asio::awaitable<error::Result<void>> test_account(model::AccountInput input, TestLimits limits = {},
                                                  std::string check_id = {});

}  // namespace mail
