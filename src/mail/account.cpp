#include "mail/account.h"
#include "imap/conn.h"
#include "mail/cancel.h"
#include "mail/session.h"
#include "net/timeout.h"
#include "records/text.h"
#include "smtp/smtp.h"
#include "store/accounts.h"

namespace mail {

namespace {
// The server that failed goes in front of the reason ("SMTP: connection refused (os error 111)"), so that the
// set-up screen can say which of the two servers the user has to look at.
error::MailError at_server(error::MailError e, const char* server) {
  e.detail = e.detail && !e.detail->empty() ? std::string(server) + ": " + *e.detail : std::string(server);
  return e;
}

asio::awaitable<error::Result<void>> run_test(model::AccountInput input, TestLimits limits) {
  const std::string user(text::trim(input.email));
  limits.imap.greeting = limits.greeting;
  // g++ 12 destroys temporaries inside a co_await expression twice: every awaited task is made first.
  auto logging_in = login(input.server, user, input.password, limits.imap);
  auto conn = co_await std::move(logging_in);
  if (!conn) co_return at_server(std::move(conn).error(), "IMAP");
  auto logout = imap::Conn::logout(std::move(*conn));
  co_await std::move(logout);

  auto transport = smtp::transport(input.server, user, std::move(input.password));
  if (!transport) co_return at_server(std::move(transport).error(), "SMTP");
  transport->timeout = limits.smtp;
  transport->greeting = limits.greeting;
  auto verify = smtp::verify(std::move(*transport));
  auto verified = co_await std::move(verify);
  if (!verified) co_return at_server(std::move(verified).error(), "SMTP");
  co_return verified;
}
}  // namespace

asio::awaitable<error::Result<void>> test_account(model::AccountInput input, TestLimits limits,
                                                  std::string check_id) {
  auto testing = run_test(std::move(input), limits);
  co_return co_await cancellable(std::move(check_id), std::move(testing));
}

}  // namespace mail
