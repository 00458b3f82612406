// A scripted fake IMAP server for what a real server will not do: broken, split or oversized responses, BYE
// mid-command, stalls, bytes after the STARTTLS OK, refused IDLE, missing codes. Plain or implicit TLS, on a
// free loopback port, one thread per server; the script runs once per accepted connection.
//
//   fake::Server srv([](fake::Peer& p) {
//     p.send("* OK ready\r\n");
//     EXPECT_EQ(p.line(), "c1 CAPABILITY\r\n");
//     p.send("* CAPABILITY IMAP4rev1\r\nc1 OK done\r\n");
//   });
//   auto conn = fake::plain_conn(srv.port());      // an imap::Conn over a plain TCP stream
//
// Test certificates come from tests/peers/ca (made once per process in a temp directory); `use_test_trust()`
// points SSL_CERT_FILE at the bundle with the test CA before the first TLS client context is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "imap/conn.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace fake {

// The directory of the test certificates (ca.pem, server.pem/.key, selfsigned.*, wrongname.*, bundle.pem).
const std::string& cert_dir();
// Sets SSL_CERT_FILE to the test bundle (system roots + test CA). Call before the first TLS connection.
void use_test_trust();

// One accepted connection, seen from the server. Blocking calls; every byte received is kept in the
// transcript.
class Peer {
 public:
  Peer(int fd, std::string* transcript, std::mutex* mu);
  ~Peer();
  // Sends bytes; `segment` > 0 sends them in writes of that many bytes with a short pause between.
  void send(std::string_view bytes, std::size_t segment = 0);
  // Reads through the next line feed; "" at the end of the stream.
  std::string line();
  // Reads exactly n bytes (fewer at the end of the stream).
  std::string read_exact(std::size_t n);
  // Server side of a TLS handshake with the named certificate ("server", "selfsigned", "wrongname"). false
  // when the client gave up.
  bool start_tls(const std::string& cert = "server");
  // The same, offering TLS 1.2 at most.
  bool start_tls12(const std::string& cert = "server");
  // Sends the TLS close_notify alert.
  void close_notify();
  // Asks the client for a TLS 1.3 key update (sent with the next write).
  void key_update();
  // Sends bytes on the connection itself, past TLS (a damaged record).
  void send_raw(std::string_view bytes);
  // Holds the writes back until `false` (TCP_CORK), then sends them joined: many small records reach the
  // client together, as a long answer's records do from a busy server.
  void cork(bool on);
  // Waits until the client closes the connection (true) or `ms` pass (false).
  bool wait_closed(int ms);
  // Closes the connection now.
  void close();

 private:
  long raw_read(char* buf, std::size_t n);
  bool start_tls_upto(const std::string& cert, int max_version);
  int fd_;
  SSL* ssl_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::string pending_;
  std::string* transcript_;
  std::mutex* mu_;
};

// Answers every command until the client goes: reads a whole command (sending "+ go" for each synchronising
// literal and reading the literal), then sends reply(tag, command) — by default "<tag> OK done". The command
// text passed on holds the literal bytes in place. IDLE gets "+ idling", then waits for DONE.
using Reply = std::function<std::string(const std::string& tag, const std::string& command)>;
void serve(Peer& p, const Reply& reply = {});

class Server {
 public:
  using Script = std::function<void(Peer&)>;
  // `tls_cert` empty: plain; otherwise implicit TLS with that certificate. `connections`: how many to accept.
  explicit Server(Script script, std::string tls_cert = "", int connections = 1);
  ~Server();
  std::uint16_t port() const { return port_; }
  // Everything the clients sent, in order.
  std::string transcript();
  // Waits for the script(s) to end.
  void join();

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string transcript_;
};

// An imap::Conn over a plain TCP connection to 127.0.0.1:port (greeting not read).
asio::awaitable<imap::Conn> plain_conn(std::uint16_t port, imap::Timeouts limits = {});

// The io_context the tests run on: one per thread, alive until the thread ends, so that sockets and
// connections handed out of `run` stay valid.
asio::io_context& test_context();

// Runs an awaitable on this thread's test io_context until it is done and returns its result.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context& ctx = test_context();
  ctx.restart();
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  ctx.run();
  return std::move(*out);
}

}  // namespace fake
