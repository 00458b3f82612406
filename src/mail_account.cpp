/*
 * Checks account settings given as input: an IMAP login that is logged out again at once, then an
 * SMTP verification with the same server, trimmed address and password. The first failure is
 * returned, so SMTP is never tried when the IMAP login fails.
 */
#include "accounts.h"
#include "imap/conn.h"
#include "mail.h"
#include "smtp.h"

namespace mail {

asio::awaitable<error::Result<void>> test_account(model::AccountInput input, TestLimits limits) {
  const std::string user = accounts::trim(input.email);
  auto conn = co_await login(input.server, user, input.password, limits.imap);
  if (!conn) co_return std::move(conn).error();
  co_await imap::Conn::logout(std::move(*conn));

  auto transport = smtp::transport(input.server, user, std::move(input.password));
  if (!transport) co_return std::move(transport).error();
  transport->timeout = limits.smtp;
  co_return co_await smtp::verify(std::move(*transport));
}

}  // namespace mail
