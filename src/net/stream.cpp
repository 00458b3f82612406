/*
 * Opens TCP connections and moves bytes through a buffered Reader. connect normalises the host and
 * takes addresses from the test table FIXED, or else from the resolver. It hands them to
 * connect_any, which races staggered attempts and tunes the winning socket. Reader keeps unread
 * bytes in buf_ between start_ and end_, and fill_once refills it. Line reads scan it for LF, the
 * read, fill and write calls bound their waits with with_timeout, and transferred_ counts bytes
 * moved.
 */
#include "net/stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/timeout.h"
#include "records/text.h"

namespace net {

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string trim(std::string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && text::ascii_space(s[b])) ++b;
  while (e > b && text::ascii_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// After release_socket hands the socket away, sock_ is null: reads and writes return
// bad_descriptor and close does nothing.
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
    // Copies the span into a vector so async_write keeps its own buffer sequence across
    // suspensions.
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

// Names answered without the resolver (tests).
struct Fixed {
  std::mutex mutex;
  // Maps a normalised host to the addresses connect uses instead of a lookup; the mutex guards it
  // across threads.
  std::map<std::string, std::vector<asio::ip::address>> names;
};
Fixed FIXED;

}  // namespace

error::MailError no_answer(std::string_view what, Duration limit) {
  // Rounds up, so 1500 ms reads as "2 s" and 1 ms as "1 s".
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return error::MailError(error::Code::Timeout,
                          std::string(what) + " within " + std::to_string(seconds) + " s");
}

std::string server_host(std::string host) {
  host = trim(std::move(host));
  // Brackets are removed only around a valid IP literal: "[::1]" gives "::1", while "[mail]" and
  // "[]" stay as they are.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::error_code ec;
    (void)asio::ip::make_address(host.substr(1, host.size() - 2), ec);
    if (!ec) host = host.substr(1, host.size() - 2);
  }
  return host;
}

void fixed_addresses(const std::string& host, std::vector<asio::ip::address> addresses) {
  std::lock_guard lock(FIXED.mutex);
  // An empty list removes the entry, returning the host to the resolver.
  if (addresses.empty())
    FIXED.names.erase(host);
  else
    FIXED.names[host] = std::move(addresses);
}

asio::awaitable<error::Result<asio::ip::tcp::socket>> connect(std::string host, std::uint16_t port) {
  host = server_host(std::move(host));
  std::vector<asio::ip::tcp::endpoint> endpoints;
  {
    std::lock_guard lock(FIXED.mutex);
    // The resolver runs only when no fixed addresses are set for this exact normalised host.
    if (auto it = FIXED.names.find(host); it != FIXED.names.end())
      for (const auto& a : it->second) endpoints.emplace_back(a, port);
  }
  if (endpoints.empty()) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (ec) co_return resolve_error(ec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto connecting = connect_any(std::move(endpoints));
  auto sock = co_await std::move(connecting);
  co_return sock;
}

// Probes start after 30 s idle and repeat every 10 s, and 3 unanswered probes drop the connection.
// Sent data left unacknowledged for 20 s also fails it. Failures to set these options are ignored.
void keep_alive(asio::ip::tcp::socket& sock) {
  const int fd = sock.native_handle();
  const int on = 1, idle = 30, interval = 10, count = 3;
  const unsigned int user_timeout_ms = 20000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

asio::awaitable<error::Result<asio::ip::tcp::socket>> connect_any(
    std::vector<asio::ip::tcp::endpoint> endpoints, Duration stagger) {
  if (endpoints.empty())
    co_return error::MailError(error::Code::Unreachable, "could not resolve to any address");
  // The families take turns, in the order the list gives within each.
  {
    // Example: v6a, v6b, v4a gives first = v6a, v6b and other = v4a, interleaved as v6a, v4a, v6b.
    // The first address picks the leading family.
    std::vector<asio::ip::tcp::endpoint> first, other;
    const bool v6 = endpoints.front().address().is_v6();
    for (auto& e : endpoints) (e.address().is_v6() == v6 ? first : other).push_back(std::move(e));
    endpoints.clear();
    for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
      if (i < first.size()) endpoints.push_back(std::move(first[i]));
      if (i < other.size()) endpoints.push_back(std::move(other[i]));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // The attempts and the timer that wakes this task, shared with the attempts' handlers, which may complete
  // after the task has moved on (a closed socket still calls its handler).
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& ex) : sock(ex) {}
    asio::ip::tcp::socket sock;
    bool done = false;
    std::error_code ec;
  };
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
    std::vector<std::unique_ptr<Attempt>> attempts;
    asio::steady_timer wake;
    std::error_code last;  // the error of the attempt that failed last
  };
  // Handlers hold Race by shared_ptr, so sockets and timer outlive this coroutine until aborted
  // connects complete.
  auto race = std::make_shared<Race>(ex);
  auto close_all = [&race] {
    for (auto& a : race->attempts) {
      std::error_code ignored;
      if (a->sock.is_open()) a->sock.close(ignored);
    }
    race->wake.cancel();
  };
  auto start_next = [&] {
    auto& a = race->attempts.emplace_back(std::make_unique<Attempt>(ex));
    Attempt* attempt = a.get();
    // The handler runs on the socket's executor, this task's strand.
    attempt->sock.async_connect(endpoints[race->attempts.size() - 1], [race, attempt](std::error_code ec) {
      attempt->done = true;
      attempt->ec = ec;
      if (ec && ec != asio::error::operation_aborted) race->last = ec;
      race->wake.cancel();
    });
  };
  start_next();
  auto next_at = Clock::now() + stagger;
  for (;;) {
    bool pending = false;
    for (auto& a : race->attempts) {
      // The first successful, still-open attempt wins; every other attempt is closed.
      if (a->done && !a->ec && a->sock.is_open()) {
        asio::ip::tcp::socket won = std::move(a->sock);
        close_all();
        std::error_code ignored;
        won.set_option(asio::ip::tcp::no_delay(true), ignored);
        keep_alive(won);
        co_return std::move(won);
      }
      pending = pending || !a->done;
    }
    const bool more = race->attempts.size() < endpoints.size();
    if (!pending && !more) break;
    // A new attempt starts when every started one has failed, or when stagger has passed since the
    // last start. Example with a 250 ms stagger: the second address starts 250 ms after the first,
    // or at once if the first fails sooner.
    if (more && (!pending || Clock::now() >= next_at)) {
      start_next();
      next_at = Clock::now() + stagger;
      continue;
    }
    // With no endpoint left, only a handler or cancellation ends the wait.
    race->wake.expires_at(more ? next_at : Clock::time_point::max());
    // Expiry and a cancel by a handler both mean: recheck.
    auto [wec] = co_await race->wake.async_wait(kTuple);
    (void)wec;
    // Tells a cancellation of the task apart from a wake by a handler.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      close_all();
      co_return error::MailError::from(std::error_code(asio::error::operation_aborted));
    }
  }
  close_all();
  // Reports the last real error, or host_unreachable when every error seen was an abort.
  co_return error::MailError::from(race->last ? race->last : std::error_code(asio::error::host_unreachable));
}

std::unique_ptr<Stream> plain_stream(asio::ip::tcp::socket sock) {
  return std::make_unique<TcpStream>(std::move(sock));
}

namespace {
// One read of the stream into [data, data + n); 0 at the end of the stream.
asio::awaitable<error::Result<std::size_t>> direct_read(Stream& s, char* data, std::size_t n) {
  std::size_t got = 0;
  auto ec = co_await s.read_some(asio::buffer(data, n), got);
  // EOF and a TLS stream cut off without close_notify both count as end of stream: 0 bytes.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return error::MailError::from(ec);
  co_return got;
}
}  // namespace

Reader::Reader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)), buf_(kBufferSize) {}

std::unique_ptr<Stream> Reader::release() {
  // Unread buffered bytes are dropped, not passed on with the stream.
  start_ = end_ = 0;
  return std::move(stream_);
}

asio::awaitable<error::Result<std::size_t>> Reader::fill_once() {
  // An emptied buffer restarts at the front, so compaction is needed only when unread bytes reach
  // the end.
  if (start_ == end_) start_ = end_ = 0;
  // Example: size 8, start_ 6, end_ 8 moves 2 bytes forward, giving start_ 0, end_ 2 and 6 free
  // bytes.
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

// Appends up to max bytes, stopping after the first LF, which is kept. A line cut off by max or by
// end of stream comes back without LF and is not counted in lines_.
asio::awaitable<error::Result<std::size_t>> Reader::line_loop(std::string& out, std::size_t max) {
  std::size_t total = 0;
  while (total < max) {
    if (start_ == end_) {
      auto got = co_await fill_once();
      if (!got) co_return std::move(got).error();
      if (*got == 0) break;
    }
    // Example: 10 bytes buffered, max 100, total 95 gives avail 5.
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

// Peeks at a complete buffered line, LF included, without consuming it. The view is valid until
// the next refill.
std::optional<std::string_view> Reader::buffered_line() const {
  const char* begin = buf_.data() + start_;
  const void* lf = std::memchr(begin, '\n', end_ - start_);
  if (!lf) return std::nullopt;
  return std::string_view(begin, static_cast<const char*>(lf) - begin + 1);
}

void Reader::take_line(std::size_t length) {
  // Clamped so start_ never passes end_.
  start_ += std::min(length, end_ - start_);
  ++lines_;
}

asio::awaitable<error::Result<std::size_t>> Reader::read_line(std::string& out, std::size_t max,
                                                              Duration limit) {
  // A line already in the buffer needs no deadline.
  if (const std::size_t avail = std::min(end_ - start_, max); avail > 0) {
    const char* begin = buf_.data() + start_;
    if (const void* lf = std::memchr(begin, '\n', avail)) {
      // A buffered line longer than max falls through to line_loop, which resumes at the same
      // position.
      const std::size_t take = static_cast<const char*>(lf) - begin + 1;
      out.append(begin, take);
      start_ += take;
      ++lines_;
      co_return take;
    }
  }
  // One deadline covers line_loop across all its refills.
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
    // Shrinks out to what arrived, or back to its old size on error or end of stream.
    out.resize(old + (got ? *got : 0));
    if (got) transferred_ += *got;
    co_return got;
  }
  if (start_ == end_) {
    auto got = co_await with_timeout(limit, fill_once());
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return std::size_t{0};
  }
  // Bytes already buffered are served before any new read, up to max.
  const std::size_t take = std::min(end_ - start_, max);
  out.append(buf_.data() + start_, take);
  start_ += take;
  co_return take;
}

// Returns true at once if bytes are buffered; otherwise one refill under limit, where false means
// end of stream.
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
  // Counts the bytes only when the whole write succeeded.
  if (done) transferred_ += bytes.size();
  co_return done;
}

}  // namespace net
