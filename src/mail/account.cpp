#include "imap/conn.h"
#include "mail/mail.h"
#include "smtp/smtp.h"
#include "store/accounts.h"

namespace mail {

namespace {
// The server that failed goes in front of the reason ("SMTP: Connection refused (os error 111)"), so that the
// set-up screen can say which of the two servers the user has to look at.
error::MailError at_server(error::MailError e, const char* server) {
  e.detail = e.detail && !e.detail->empty() ? std::string(server) + ": " + *e.detail : std::string(server);
  return e;
}
}  // namespace

asio::awaitable<error::Result<void>> test_account(model::AccountInput input, TestLimits limits) {
  const std::string user = accounts::trim(input.email);
  // g++ 12 destroys temporaries inside a co_await expression twice: every awaited task is made first.
  auto logging_in = login(input.server, user, input.password, limits.imap);
  auto conn = co_await std::move(logging_in);
  if (!conn) co_return at_server(std::move(conn).error(), "IMAP");
  auto logout = imap::Conn::logout(std::move(*conn));
  co_await std::move(logout);

  auto transport = smtp::transport(input.server, user, std::move(input.password));
  if (!transport) co_return at_server(std::move(transport).error(), "SMTP");
  transport->timeout = limits.smtp;
  auto verify = smtp::verify(std::move(*transport));
  auto verified = co_await std::move(verify);
  if (!verified) co_return at_server(std::move(verified).error(), "SMTP");
  co_return verified;
}

}  // namespace mail
