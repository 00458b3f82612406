#include "net/tls.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/timeout.h"

namespace tls {

namespace {
std::mutex config_mutex;
std::shared_ptr<asio::ssl::context> CONFIG;  // set once, by the first successful client_config()

std::string openssl_text(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

error::Result<std::shared_ptr<asio::ssl::context>> build() {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return error::MailError(error::Code::Tls, openssl_text("cannot create the TLS context"));
  auto ctx = std::make_shared<asio::ssl::context>(raw);  // takes ownership
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
    return error::MailError(error::Code::Tls, openssl_text("cannot set the TLS version"));
  if (SSL_CTX_set_default_verify_paths(raw) != 1)
    return error::MailError(error::Code::Tls, openssl_text("cannot load the system trust store"));
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return ctx;
}
}  // namespace

error::Result<std::shared_ptr<asio::ssl::context>> client_config() {
  {
    std::lock_guard lk(config_mutex);
    if (CONFIG) return CONFIG;
  }
  auto made = build();
  if (!made) return made;
  std::lock_guard lk(config_mutex);
  if (!CONFIG) CONFIG = *made;  // the first stored configuration wins
  return CONFIG;
}

bool valid_server_name(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) return true;
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace tls

namespace net {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A failed handshake in words the user can act on. A server that speaks first in plain text (an IMAP or SMTP
// greeting on a STARTTLS port) reads to OpenSSL as a record of a wrong version or size: the security setting
// does not match the port, and the library's text stays only as the detail's end. A connection that ends
// during the handshake is a closed connection.
error::MailError handshake_error(const std::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
      (ec.category() == asio::error::get_ssl_category() &&
       ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
    return error::MailError(error::Code::Unreachable, "connection closed during the TLS handshake");
  if (ec.category() == asio::error::get_ssl_category()) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_RECORD_LENGTH_MISMATCH:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
      case SSL_R_UNKNOWN_PROTOCOL:
        return error::MailError(error::Code::Tls, "protocol mismatch: " + ec.message());
      default:
        break;
    }
  }
  return error::MailError::from(ec);
}

class TlsStream final : public Stream {
 public:
  TlsStream(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), s_(std::move(sock), *ctx_) {}

  asio::ssl::stream<asio::ip::tcp::socket>& ssl() { return s_; }

  asio::awaitable<std::error_code> read_some(asio::mutable_buffer buf, std::size_t& n) override {
    n = 0;
    if (held_) co_return std::exchange(held_, {});
    auto [ec, got] = co_await s_.async_read_some(buf, kTuple);
    n = got;
    if (!ec && got < buf.size()) n += drain(static_cast<char*>(buf.data()) + got, buf.size() - got);
    co_return ec;
  }
  asio::awaitable<std::error_code> write(std::span<const asio::const_buffer> bufs) override {
    // One TLS record stream: join small pieces so that a command goes out in as few records as possible.
    if (bufs.size() == 1) {
      auto [ec, n] = co_await asio::async_write(s_, bufs[0], kTuple);
      (void)n;
      co_return ec;
    }
    std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
    auto [ec, n] = co_await asio::async_write(s_, v, kTuple);
    (void)n;
    co_return ec;
  }
  void close() override {
    std::error_code ignored;
    s_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s_.lowest_layer().close(ignored);
  }
  std::unique_ptr<asio::ip::tcp::socket> release_socket() override { return nullptr; }
  bool is_tls() const override { return true; }

 private:
  // The records that came with the last read and are whole in the TLS engine's buffer, read without another
  // wait: each read of the stream otherwise yields one record (often a few hundred bytes of a long answer)
  // and costs a round through the runtime's threads. Only under TLS 1.3, where reading never makes the
  // engine answer (no renegotiation; a key update's answer goes with the next write), so nothing is left
  // unsent. Stops at a record not yet whole; an error or the peer's close after the records read is held
  // for the next read, as the engine would have told it.
  std::size_t drain(char* data, std::size_t room) {
    SSL* ssl = s_.native_handle();
    if (SSL_version(ssl) != TLS1_3_VERSION) return 0;
    std::size_t total = 0;
    while (room > 0) {
      ERR_clear_error();
      const int r = SSL_read(ssl, data + total, static_cast<int>(std::min<std::size_t>(room, 1 << 30)));
      if (r > 0) {
        total += static_cast<std::size_t>(r);
        room -= static_cast<std::size_t>(r);
        continue;
      }
      const int e = SSL_get_error(ssl, r);
      const auto code = static_cast<int>(ERR_get_error());
      if (e == SSL_ERROR_ZERO_RETURN)
        held_ = asio::error::eof;
      else if (e == SSL_ERROR_SSL || (e == SSL_ERROR_SYSCALL && code != 0))
        held_ = std::error_code(code, asio::error::get_ssl_category());
      else if (e == SSL_ERROR_SYSCALL)
        held_ = asio::ssl::error::unspecified_system_error;
      break;  // SSL_ERROR_WANT_READ: the next record is not whole yet
    }
    ERR_clear_error();
    return total;
  }

  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream's SSL object
  asio::ssl::stream<asio::ip::tcp::socket> s_;
  std::error_code held_;  // met by a read past the engine's last one, told by the next read
};

}  // namespace

asio::awaitable<error::Result<std::unique_ptr<Stream>>> tls_handshake(asio::ip::tcp::socket sock,
                                                                      std::string host) {
  host = server_host(std::move(host));
  if (!tls::valid_server_name(host))
    co_return error::MailError(error::Code::Tls, "invalid server name: " + host);
  auto cfg = tls::client_config();
  if (!cfg) co_return std::move(cfg).error();
  auto stream = std::make_unique<TlsStream>(std::move(sock), *cfg);
  SSL* ssl = stream->ssl().native_handle();
  ERR_clear_error();
  std::error_code addr_ec;
  (void)asio::ip::make_address(host, addr_ec);
  if (!addr_ec) {
    // An IP address: no SNI; the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      co_return error::MailError(error::Code::Tls, tls::openssl_text("invalid IP address"));
  } else {
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
      co_return error::MailError(error::Code::Tls, tls::openssl_text("invalid server name"));
  }
  auto [ec] = co_await stream->ssl().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      co_return error::MailError(error::Code::Tls, std::string("certificate verify failed: ") +
                                                       X509_verify_cert_error_string(verify));
    co_return handshake_error(ec);
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

asio::awaitable<error::Result<std::unique_ptr<Stream>>> tls_handshake(asio::ip::tcp::socket sock,
                                                                      std::string host, Duration limit) {
  // g++ 12 destroys temporaries inside a co_await expression twice: the awaited task is made first.
  auto handshake = with_timeout(limit, tls_handshake(std::move(sock), std::move(host)));
  auto r = co_await std::move(handshake);
  if (!r && r.error().code == error::Code::Timeout && !r.error().detail)
    co_return no_answer("no answer to the TLS handshake", limit);
  co_return r;
}

asio::awaitable<error::Result<std::unique_ptr<Stream>>> starttls(Reader reader, std::string host) {
  if (reader.buffered() > 0) {
    reader.release()->close();
    co_return error::MailError(error::Code::Tls, "unexpected data before TLS handshake");
  }
  auto plain = reader.release();
  auto sock = plain->release_socket();
  if (!sock) co_return error::MailError(error::Code::Tls, "the stream is already encrypted");
  co_return co_await tls_handshake(std::move(*sock), std::move(host));
}

}  // namespace net
