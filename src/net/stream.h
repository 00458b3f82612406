// Byte streams and the buffered reader that IMAP and SMTP share.
//
//   auto sock = co_await net::with_timeout(15s, net::connect(host, port));  // every address in turn
//   std::unique_ptr<net::Stream> s = net::plain_stream(std::move(*sock));
//   auto tls = co_await net::tls_handshake(std::move(*sock), host);         // implicit TLS (tls.h)
//   net::Reader reader(std::move(s));                                       // 8192-byte read buffer
//   co_await reader.read_line(out, max, 60s);
//
// A stream is either plain TCP or TLS over TCP. STARTTLS takes the socket back out of a plain stream
// (`net::starttls`, tls.h), which refuses to go on when the reader has already buffered bytes the server sent
// before the handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "net/runtime.h"
#include "records/error.h"

namespace net {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into `buf`. The end of the stream is eof (also a TLS close without close_notify).
  virtual asio::awaitable<std::error_code> read_some(asio::mutable_buffer buf, std::size_t& n) = 0;
  // Writes every byte of every buffer, in order (a vectored write).
  virtual asio::awaitable<std::error_code> write(std::span<const asio::const_buffer> bufs) = 0;
  // Closes the connection at once (no TLS close_notify, no waiting).
  virtual void close() = 0;
  // The TCP socket of a plain stream, moved out (for STARTTLS); nullptr for TLS streams.
  virtual std::unique_ptr<asio::ip::tcp::socket> release_socket() = 0;
  virtual bool is_tls() const = 0;
};

// The host as connections and certificate checks use it: white space trimmed at both ends, and the brackets
// of an address literal ("[::1]", "[192.0.2.1]") taken off.
std::string server_host(std::string host);

// How long an attempt to connect to one address runs alone before the next address is tried beside it.
inline constexpr Duration kNextAddressDelay = std::chrono::milliseconds(250);

// Resolves `host` (through server_host) and connects to one of its addresses (connect_any). No address:
// unreachable, "could not resolve to any address"; a name that the resolver says does not exist:
// unreachable, "name not found: " and the resolver's text; a lookup that could not be made (no answer from
// the name server): unreachable, "name lookup failed: " and the resolver's text; every attempt failed: the
// last attempt's error. Has no deadline of its own: wrap it in with_timeout.
asio::awaitable<error::Result<asio::ip::tcp::socket>> connect(std::string host, std::uint16_t port);

// Connects to the first of the endpoints that answers. The attempts start in turn, the address families
// taking turns (IPv6, IPv4, IPv6, ... when the list starts with IPv6): the next one when the one before
// failed, or when `stagger` passed without an answer, while the earlier ones go on. The first connection made
// wins and every other attempt is closed; a cancelled wait closes them all. The socket has TCP_NODELAY and
// the liveness settings (keep_alive). No endpoints: unreachable, "could not resolve to any address"; every
// attempt failed: the error of the one that failed last.
asio::awaitable<error::Result<asio::ip::tcp::socket>> connect_any(
    std::vector<asio::ip::tcp::endpoint> endpoints, Duration stagger = kNextAddressDelay);

// A silently dead path (no reset, no answer) is noticed by the kernel: keepalive probes after 30 s without
// traffic, every 10 s, and a connection whose sent data or probes stay unacknowledged for 20 s is ended
// (TCP_USER_TIMEOUT), so that a wait on it fails with "timed out" instead of lasting until the program's own
// limits. Failures to set them are ignored.
void keep_alive(asio::ip::tcp::socket& sock);

// Answers name lookups for `host` (as server_host gives it) with `addresses`, in this order, instead of the
// system's resolver; an empty list removes the answer again (tests: a name with several addresses).
void fixed_addresses(const std::string& host, std::vector<asio::ip::address> addresses);

std::unique_ptr<Stream> plain_stream(asio::ip::tcp::socket sock);

// no_answer (net/timeout.h) is defined with the streams.

// A buffered reader over a stream. Writes go straight to the stream (`stream()`).
class Reader {
 public:
  // Room for two TLS records (the TLS engine takes up to 17 kB from the socket at a time): a long answer
  // (the flags of 2,000 messages are ~90 kB) is read in as few rounds as the engine allows.
  static constexpr std::size_t kBufferSize = 32768;

  explicit Reader(std::unique_ptr<Stream> stream);
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;

  Stream& stream() { return *stream_; }
  // Takes the stream out; the reader is unusable afterwards. Bytes still buffered are dropped.
  std::unique_ptr<Stream> release();
  // Bytes read from the stream and not yet handed out.
  std::size_t buffered() const { return end_ - start_; }
  // Every byte that has crossed the stream so far, both ways: read (into the buffer or straight into a
  // caller's string) and written (counted when a write completes). A stalled peer shows as a count that
  // stays.
  std::uint64_t transferred() const { return transferred_; }
  // Whole lines read so far (each read_line that ended with its line feed).
  std::uint64_t lines() const { return lines_; }

  // Appends bytes through the next line feed to `out`, at most `max` of them, all under one deadline of
  // `limit`. Returns the count appended: it ends without a line feed when the stream ended or `max` was
  // reached.
  asio::awaitable<error::Result<std::size_t>> read_line(std::string& out, std::size_t max, Duration limit);
  // The next whole line that is already buffered, through its line feed, without taking it; none when no
  // line feed is buffered. Valid until the reader is used again.
  std::optional<std::string_view> buffered_line() const;
  // Takes a line that buffered_line gave (counted as read_line counts it).
  void take_line(std::size_t length);
  // Appends at most `max` bytes (what is buffered, or else what one read of the stream gives) to `out` under
  // a deadline of `limit`. Returns the count; 0 means the stream ended.
  asio::awaitable<error::Result<std::size_t>> read_some(std::string& out, std::size_t max, Duration limit);
  // Waits until at least one byte is buffered, consuming nothing. false: the stream ended; a timeout error
  // when `limit` passed first.
  asio::awaitable<error::Result<bool>> fill(Duration limit);
  // Writes all bytes to the stream under one deadline of `limit`.
  asio::awaitable<error::Result<void>> write_all(std::string_view bytes, Duration limit);

 private:
  // One read of the stream into the free part of the buffer; 0 at the end of the stream.
  asio::awaitable<error::Result<std::size_t>> fill_once();
  asio::awaitable<error::Result<std::size_t>> line_loop(std::string& out, std::size_t max);

  std::unique_ptr<Stream> stream_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::uint64_t transferred_ = 0;
  std::uint64_t lines_ = 0;
};

}  // namespace net
