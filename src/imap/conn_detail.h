// What the files of the IMAP connection share among themselves (conn.cpp, conn_login.cpp, conn_mailbox.cpp,
// conn_idle.cpp); not for use outside src/imap/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "imap/conn.h"

namespace imap::detail {

// Whether a response code begins with UNAVAILABLE (any letter case).
bool starts_with_unavailable(const std::string& code);
// An optional "+", then one or more digits, no overflow beyond 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s);
// "connection closed" and "server closed the connection", both unreachable.
error::MailError connection_closed();
error::MailError server_closed();
// Overwrites and empties a buffer that may have held a password.
void wipe(std::string& s);
// The detail of a refused STARTTLS, and of a PREAUTH greeting where STARTTLS was due. What a server says
// before TLS is anyone's on the path: it never reaches a failure's detail.
inline constexpr std::string_view kNotEncrypted = "the server did not start encryption";
// A command's result as Done or a converted error.
error::Result<Done> checked(std::variant<Done, Failure> r);

}  // namespace imap::detail
