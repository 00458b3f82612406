// The smtp part (src/smtp/): the SMTP client. It may use records, store and net; not mime.
//
// The SMTP client: submission over implicit TLS or STARTTLS (which must succeed; there is no fall-back to a
// plain connection), EHLO, AUTH PLAIN or LOGIN, the envelope, DATA with dot-stuffing and CRLF line ends, and
// 60-second limits on connecting and on every read and write. It runs on the same runtime and TLS layer as
// the IMAP client.
//
//   auto r = co_await smtp::send(account.server, account.email, password, sender, recipients, bytes);
//   if (!r) ...;                                      // error::MailError, already classified
//
// A failure of the client keeps the server's reply code (4xx and 5xx only) and the server's words, so that
// `classify` can tell a refused login from a refused recipient or an oversized message. Words a server says
// before TLS (on a STARTTLS connection) are anyone's on the path: such a failure keeps the code alone, and a
// refused STARTTLS is "the server did not start encryption". A new connection is
// made for every send and closed afterwards. Nothing here logs; credentials never appear in an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "net/runtime.h"
#include "records/error.h"
#include "records/model.h"

namespace smtp {

// The most of the server's words that a failure's detail keeps, in bytes.
inline constexpr std::size_t kDetailMax = 300;
// The limit on connecting (with the TLS handshake) and on each read and write.
inline constexpr std::chrono::seconds kTimeout{60};

// A failure of the client.
struct Failure {
  enum class Kind : std::uint8_t {
    Reply,     // the server answered with a 4xx or 5xx reply (`code` holds it)
    Timeout,   // a connect, read or write ran out of time
    Tls,       // TLS parameters, handshake or certificate; STARTTLS not offered or refused
    Auth,      // the server offers no authentication mechanism that the client can use
    Internal,  // a fault of the client itself
    Io,        // connection refused or lost, network error, unreadable or unexpected reply
    Address,   // an envelope address that this server cannot take (found before the MAIL command)
  };
  Kind kind = Kind::Io;
  std::optional<std::uint16_t> code;  // only for Kind::Reply: 400..599
  std::string text;                   // the client's error text: for a reply, the server's reply
  // For a reply to the envelope or the message, the step that the server refused: "MAIL FROM:<a>",
  // "RCPT TO:<b>" (a recipient), "DATA" (the command) or "end of DATA" (the message as sent); empty for
  // the other steps.
  std::string stage;

  // A 4xx/5xx reply; any other code becomes an Io failure ("unexpected reply: ...").
  static Failure reply(std::uint16_t code, std::string text);
  static Failure of(Kind kind, std::string text) { return Failure{kind, std::nullopt, std::move(text), {}}; }
  bool operator==(const Failure&) const = default;
};

// The EHLO argument for a connection from `local`: its address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]";
// an IPv4-mapped address in its IPv4 form, no zone), which servers accept where a name that is not fully
// qualified is refused.
std::string address_literal(const asio::ip::address& local);

// A failure's text as the user may see it: line breaks, tabs and other control characters as blanks, invalid
// UTF-8 replaced, and at most kDetailMax bytes (cut at a character boundary, "…" appended when cut).
std::string detail(std::string_view text);

// The prefixes of a failure's detail that say the server refused the message itself (its content or a
// policy) rather than a recipient: the DATA command, or the message at the end of the data.
inline constexpr std::string_view kDataStage = "DATA";
inline constexpr std::string_view kEndOfDataStage = "end of DATA";
// The stage of a failure after the whole message was handed over, before the server's reply to it came (the
// connection ended, the wait ran out, the reply could not be read): the server may have taken the message.
// Such a failure keeps its code ("unreachable", "timeout"); its detail begins with this stage.
inline constexpr std::string_view kUnconfirmedStage = "no reply to the end of DATA";

// How a failure of the client reaches the user. The detail is the failure's text through `detail` (for a
// server's reply: "<code> <text>", the lines of a multi-line reply joined by a blank), after "<stage>: "
// when the failure names the refused step; the code: 530/534/535/538/454 "smtpAuth"; 552 "tooLarge";
// another 5xx whose reply mentions "size", "too big" or "too large" "tooLarge"; any other 4xx/5xx
// "smtpRejected"; without a reply code: time-out "timeout", TLS (or a text mentioning "certificate") "tls",
// no usable authentication "smtpAuth", an address the server cannot take "smtpRejected", internal
// "unknown", else "unreachable".
error::MailError classify(const Failure& failure);

// A configured client: where to connect and how to log in. No connection is made until it is used.
struct Transport {
  std::string host;  // trimmed
  std::uint16_t port = 0;
  model::Security security = model::Security::Tls;
  net::Duration timeout = kTimeout;
  // The server's first answer: its side of the TLS handshake (implicit TLS) and its greeting. A server that
  // says nothing within it fails with timeout, "no greeting within N s" (or "no answer to the TLS handshake
  // ...").
  net::Duration greeting = kTimeout;
  std::string hello;  // the EHLO argument; empty: the address literal of the connection's local address
  std::string user;
  std::string password;
};

// The client for the account's SMTP server (host trimmed, port and security as configured), the user name and
// password unchanged. "tls" with the TLS layer's text when the TLS parameters cannot be made for the host.
error::Result<Transport> transport(const model::ServerSettings& server, std::string user,
                                   std::string password);

// The sender and recipients as they go on the wire.
struct Envelope {
  std::string from;
  std::vector<std::string> to;
};

// Why `text` cannot be an envelope address, or none when it can: a user part (dot-atom or quoted string) and
// a domain (dot-separated labels or an address literal), valid UTF-8, no blank and no control character.
std::optional<std::string> address_error(std::string_view text);

// Checks every recipient, then the sender: "smtpRejected" with "<text>: <why>" for the first that does not
// parse, "smtpRejected" with "missing destination address" when there are no recipients.
error::Result<Envelope> envelope(const std::string& sender, const std::vector<std::string>& recipients);

// The DATA block of a message: line ends made CRLF (a lone CR or LF too), lines beginning with "." doubled,
// a CRLF added when the message does not end with one, and the final ".\r\n".
std::string data_block(std::string_view message);

// The client's dialogue: connects, authenticates, hands over the envelope and the message, quits. No value on
// success, else the failure (not yet classified). Without SMTPUTF8 from the server no 8-bit byte goes into a
// command: an internationalised domain is sent in its ASCII (IDNA) form, and an address whose user part is
// not ASCII fails (Kind::Address, naming the address) before the MAIL command. A server that offers
// SMTPUTF8 gets such addresses in UTF-8 with the SMTPUTF8 parameter.
asio::awaitable<std::optional<Failure>> deliver(Transport transport, Envelope envelope, std::string message);

// The outcome of the connection test's NOOP.
struct Probed {
  bool ok = false;    // a 2xx reply
  std::string reply;  // the reply ("<code> <text>"), empty when none came
};

// The connection test: connects and authenticates as for sending, sends NOOP, quits. The NOOP's outcome; a
// failure before the NOOP is returned as it is.
asio::awaitable<std::variant<Probed, Failure>> probe(Transport transport);

// `probe` as the account test needs it: the classified failure; "unreachable" when the NOOP was not answered
// positively, with the server's reply as detail when one came.
asio::awaitable<error::Result<void>> verify(Transport transport);

// One message: the envelope checked (recipients, then sender), the transport made, the message delivered;
// every failure classified.
asio::awaitable<error::Result<void>> send(model::ServerSettings server, std::string user,
                                          std::string password, std::string sender,
                                          std::vector<std::string> recipients, std::string message);

}  // namespace smtp
