// The TLS client: one process-wide configuration (TLS 1.2 and 1.3, the system trust store, certificate and
// host name checked, no client certificate, no ALPN) and the handshakes over a fresh TCP connection (implicit
// TLS) or over the socket of a plain stream after STARTTLS.
//
// Trust comes from OpenSSL's default verify paths, so SSL_CERT_FILE / SSL_CERT_DIR apply (tests point them at
// a bundle with their own CA). Verification is never turned off.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "net/stream.h"
#include "records/error.h"

namespace tls {

// Builds the configuration on first use and hands out the stored one afterwards. A failure to build it is
// code tls with the TLS library's text; nothing is stored then, so the next call tries again.
error::Result<std::shared_ptr<asio::ssl::context>> client_config();

// Whether `host` can be a TLS server name: an IP address or a DNS name (letters, digits, hyphens,
// underscores, dots; labels of 1 to 63 bytes, at most 253 in all, an optional trailing dot).
bool valid_server_name(const std::string& host);

}  // namespace tls

namespace net {

// Runs the TLS client handshake over `sock` for `host` (SNI for names, not for IP addresses; the certificate
// must match the name or address). Failures: code tls for an invalid server name, an unusable configuration,
// or a certificate or protocol failure (the detail names the certificate problem, e.g. "certificate verify
// failed: hostname mismatch"); a plain-text answer where a TLS record was due (an IMAP or SMTP greeting: the
// port wants STARTTLS) is tls with "protocol mismatch: " and the library's text; a connection that ends
// during the handshake is unreachable, "connection closed during the TLS handshake".
asio::awaitable<error::Result<std::unique_ptr<Stream>>> tls_handshake(asio::ip::tcp::socket sock,
                                                                      std::string host);

// The same under a deadline: a server that does not answer within `limit` fails with timeout and "no answer
// to the TLS handshake within N s".
asio::awaitable<error::Result<std::unique_ptr<Stream>>> tls_handshake(asio::ip::tcp::socket sock,
                                                                      std::string host, Duration limit);

// STARTTLS: after the server's OK, upgrades the reader's plain stream to TLS. Fails with code tls and
// "unexpected data before TLS handshake" when the reader holds bytes the server sent after its OK (they would
// be read as if they came through TLS). The reader is consumed in every case.
asio::awaitable<error::Result<std::unique_ptr<Stream>>> starttls(Reader reader, std::string host);

}  // namespace net
