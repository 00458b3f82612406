#include "net/stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/timeout.h"
#include "records/text.h"

namespace net {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string trim(std::string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && text::ascii_space(s[b])) ++b;
  while (e > b && text::ascii_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s)
      : sock_(std::make_unique<asio::ip::tcp::socket>(std::move(s))) {}

  asio::awaitable<std::error_code> read_some(asio::mutable_buffer buf, std::size_t& n) override {
    if (!sock_) co_return asio::error::bad_descriptor;
    auto [ec, got] = co_await sock_->async_read_some(buf, kTuple);
    n = got;
    co_return ec;
  }
  asio::awaitable<std::error_code> write(std::span<const asio::const_buffer> bufs) override {
    if (!sock_) co_return asio::error::bad_descriptor;
    std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
    auto [ec, n] = co_await asio::async_write(*sock_, v, kTuple);
    (void)n;
    co_return ec;
  }
  void close() override {
    if (!sock_) return;
    std::error_code ignored;
    sock_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock_->close(ignored);
  }
  std::unique_ptr<asio::ip::tcp::socket> release_socket() override { return std::move(sock_); }
  bool is_tls() const override { return false; }

 private:
  std::unique_ptr<asio::ip::tcp::socket> sock_;
};

// A failed lookup: a name that does not exist is told apart from a lookup that could not be made.
error::MailError resolve_error(const std::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::service_not_found)
    return error::MailError(error::Code::Unreachable, "name not found: " + ec.message());
  if (ec == asio::error::host_not_found_try_again || ec == asio::error::no_recovery)
    return error::MailError(error::Code::Unreachable, "name lookup failed: " + ec.message());
  return error::MailError::from(ec);
}

}  // namespace

error::MailError no_answer(std::string_view what, Duration limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return error::MailError(error::Code::Timeout,
                          std::string(what) + " within " + std::to_string(seconds) + " s");
}

asio::awaitable<error::Result<asio::ip::tcp::socket>> connect(std::string host, std::uint16_t port) {
  host = trim(std::move(host));
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (ec) co_return resolve_error(ec);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return co_await connect_any(std::move(endpoints));
}

asio::awaitable<error::Result<asio::ip::tcp::socket>> connect_any(
    std::vector<asio::ip::tcp::endpoint> endpoints) {
  if (endpoints.empty())
    co_return error::MailError(error::Code::Unreachable, "could not resolve to any address");
  auto ex = co_await asio::this_coro::executor;
  std::error_code last;
  for (const auto& endpoint : endpoints) {
    asio::ip::tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(endpoint, kTuple);
    if (!cec) {
      std::error_code ignored;
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return std::move(sock);
    }
    last = cec;
    if (cec == asio::error::operation_aborted) break;  // cancelled: no further attempts
  }
  co_return error::MailError::from(last);
}

std::unique_ptr<Stream> plain_stream(asio::ip::tcp::socket sock) {
  return std::make_unique<TcpStream>(std::move(sock));
}

namespace {
// One read of the stream into [data, data + n); 0 at the end of the stream.
asio::awaitable<error::Result<std::size_t>> direct_read(Stream& s, char* data, std::size_t n) {
  std::size_t got = 0;
  auto ec = co_await s.read_some(asio::buffer(data, n), got);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return error::MailError::from(ec);
  co_return got;
}
}  // namespace

Reader::Reader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)), buf_(kBufferSize) {}

std::unique_ptr<Stream> Reader::release() {
  start_ = end_ = 0;
  return std::move(stream_);
}

asio::awaitable<error::Result<std::size_t>> Reader::fill_once() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    // Move the unread bytes to the front to make room.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::size_t n = 0;
  auto ec = co_await stream_->read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), n);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return error::MailError::from(ec);
  end_ += n;
  transferred_ += n;
  co_return n;
}

asio::awaitable<error::Result<std::size_t>> Reader::line_loop(std::string& out, std::size_t max) {
  std::size_t total = 0;
  while (total < max) {
    if (start_ == end_) {
      auto got = co_await fill_once();
      if (!got) co_return std::move(got).error();
      if (*got == 0) break;
    }
    const std::size_t avail = std::min(end_ - start_, max - total);
    const char* begin = buf_.data() + start_;
    const void* lf = std::memchr(begin, '\n', avail);
    const std::size_t take = lf ? static_cast<const char*>(lf) - begin + 1 : avail;
    out.append(begin, take);
    start_ += take;
    total += take;
    if (lf) {
      ++lines_;
      break;
    }
  }
  co_return total;
}

asio::awaitable<error::Result<std::size_t>> Reader::read_line(std::string& out, std::size_t max,
                                                              Duration limit) {
  // A line already in the buffer needs no deadline.
  if (const std::size_t avail = std::min(end_ - start_, max); avail > 0) {
    const char* begin = buf_.data() + start_;
    if (const void* lf = std::memchr(begin, '\n', avail)) {
      const std::size_t take = static_cast<const char*>(lf) - begin + 1;
      out.append(begin, take);
      start_ += take;
      ++lines_;
      co_return take;
    }
  }
  co_return co_await with_timeout(limit, line_loop(out, max));
}

asio::awaitable<error::Result<std::size_t>> Reader::read_some(std::string& out, std::size_t max,
                                                              Duration limit) {
  if (max == 0) co_return std::size_t{0};
  if (start_ == end_ && max >= kBufferSize) {
    // A large read (a literal) goes straight into `out`: one read call, no copy through the buffer.
    const std::size_t old = out.size();
    out.resize(old + max);
    auto got = co_await with_timeout(limit, direct_read(*stream_, out.data() + old, max));
    out.resize(old + (got ? *got : 0));
    if (got) transferred_ += *got;
    co_return got;
  }
  if (start_ == end_) {
    auto got = co_await with_timeout(limit, fill_once());
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return std::size_t{0};
  }
  const std::size_t take = std::min(end_ - start_, max);
  out.append(buf_.data() + start_, take);
  start_ += take;
  co_return take;
}

asio::awaitable<error::Result<bool>> Reader::fill(Duration limit) {
  if (start_ != end_) co_return true;
  auto got = co_await with_timeout(limit, fill_once());
  if (!got) co_return std::move(got).error();
  co_return *got > 0;
}

namespace {
asio::awaitable<error::Result<void>> write_bytes(Stream& s, std::string_view bytes) {
  asio::const_buffer b(bytes.data(), bytes.size());
  auto ec = co_await s.write(std::span<const asio::const_buffer>(&b, 1));
  if (ec) co_return error::MailError::from(ec);
  co_return error::Result<void>();
}
}  // namespace

asio::awaitable<error::Result<void>> Reader::write_all(std::string_view bytes, Duration limit) {
  auto done = co_await with_timeout(limit, write_bytes(*stream_, bytes));
  if (done) transferred_ += bytes.size();
  co_return done;
}

}  // namespace net
