#include "imap/conn.h"
#include "mail/mail.h"
#include "smtp/smtp.h"
#include "store/accounts.h"

namespace mail {

asio::awaitable<error::Result<void>> test_account(model::AccountInput input, TestLimits limits) {
  const std::string user = accounts::trim(input.email);
  // g++ 12 destroys temporaries inside a co_await expression twice: every awaited task is made first.
  auto logging_in = login(input.server, user, input.password, limits.imap);
  auto conn = co_await std::move(logging_in);
  if (!conn) co_return std::move(conn).error();
  auto logout = imap::Conn::logout(std::move(*conn));
  co_await std::move(logout);

  auto transport = smtp::transport(input.server, user, std::move(input.password));
  if (!transport) co_return std::move(transport).error();
  transport->timeout = limits.smtp;
  auto verify = smtp::verify(std::move(*transport));
  co_return co_await std::move(verify);
}

}  // namespace mail
