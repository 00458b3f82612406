// One IMAP command against servers that misbehave, with the product's own limits (no shortened durations),
// each run once on a scripted loopback server:
//   Flood/*       untagged responses without end (status lines, LIST lines, FETCH lines of tiny values): the
//                 command must end with tooLarge; "peak_mb" is the process's peak resident memory over the
//                 run (target: below 600 MB), "wire_mb" what the server had sent by then.
//   Drip          a FETCH literal that arrives one byte every 5 seconds: the command must end with timeout
//   within
//                 3 minutes ("seconds").
//   SlowLiteral   a 25 MB literal over a steady 1 MB/s: the command must complete with every byte.
//   OversizedProbe  a 266 MB literal answering a 128-byte partial fetch: refused with tooLarge; "growth_mb"
//                 the growth of the process's peak resident memory (target: at most 64 MB).
//   DripTwoKiB    a FETCH literal that arrives 2 KiB every 10 seconds (enough for the progress rule): the
//                 command must end with timeout at its bound, about 2 minutes ("seconds").
//   SearchProgress  a SEARCH answered after 5 minutes, with a progress line every 10 seconds: the command
//   must
//                 complete.
// The counter "ok" is 1 when the command ended as it must. About ten minutes in all (the drips, the slow
// literal and the search run in real time); needs no peers.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "imap/conn.h"
#include "imap/fetched.h"
#include "net/stream.h"

#include "memory.h"

namespace {

using namespace std::chrono_literals;

// A loopback server for one connection: reads the client's first line, then runs the script with a send
// function that reports whether the client is still there.
class Server {
 public:
  using Send = std::function<bool(std::string_view)>;
  using Script = std::function<void(const Send&)>;

  explicit Server(Script script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
      }
      const Send send = [this, fd](std::string_view bytes) {
        while (!bytes.empty()) {
          const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;
          sent_ += static_cast<std::size_t>(n);
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      };
      script(send);
      ::close(fd);
    });
  }
  ~Server() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t sent() const { return sent_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

struct Ended {
  std::variant<imap::Done, imap::Failure> result = imap::Done{};
  double seconds = 0;
};

// Runs one command on a fresh connection to the server with the product's limits.
Ended run_command(std::uint16_t port, std::string command) {
  asio::io_context ctx;
  std::optional<Ended> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await net::connect("127.0.0.1", port);
        if (!sock) co_return;
        imap::Conn conn(net::plain_stream(std::move(*sock)));
        const auto t0 = std::chrono::steady_clock::now();
        auto r = co_await conn.run(imap::Cmd(command));
        Ended e;
        e.result = std::move(r);
        e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.emplace(std::move(e));
      },
      asio::detached);
  ctx.run();
  return out ? std::move(*out)
             : Ended{imap::Failure(error::MailError(error::Code::Unknown, "no connection")), 0};
}

bool failed_with(const Ended& e, error::Code code) {
  const auto* f = std::get_if<imap::Failure>(&e.result);
  return f && imap::mail_error(*f).code == code;
}

void flood(benchmark::State& state, std::string line) {
  for (auto _ : state) {
    std::string chunk;
    while (chunk.size() < (1u << 16)) chunk += line;
    Server srv([&](const Server::Send& send) {
      while (send(chunk)) {
      }
    });
    const std::size_t before = benchmem::status_bytes("VmRSS");
    const bool reset = benchmem::reset_peak();
    Ended e = run_command(srv.port(), "NOOP");
    const std::size_t peak = benchmem::status_bytes("VmHWM");
    state.counters["ok"] = failed_with(e, error::Code::TooLarge) ? 1 : 0;
    state.counters["seconds"] = e.seconds;
    state.counters["peak_mb"] = reset ? static_cast<double>(peak) / (1 << 20) : -1;
    state.counters["rss_before_mb"] = static_cast<double>(before) / (1 << 20);
    state.counters["wire_mb"] = static_cast<double>(srv.sent()) / (1 << 20);
  }
}

void BM_FloodStatus(benchmark::State& state) {
  flood(state, "* OK [ALERT] filler filler filler filler filler filler\r\n");
}
void BM_FloodList(benchmark::State& state) {
  flood(state, "* LIST (\\HasNoChildren) \"/\" \"Archive/2026/Projects\"\r\n");
}
void BM_FloodTinyValues(benchmark::State& state) {
  std::string line = "* 1 FETCH (";
  for (int i = 0; i < 200; ++i) line += "a ";
  flood(state, line + "a)\r\n");
}

void BM_Drip(benchmark::State& state) {
  for (auto _ : state) {
    Server srv([](const Server::Send& send) {
      if (!send("* 1 FETCH (UID 1 BODY[] {1000}\r\n")) return;
      for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(5s);
        if (!send("x")) return;
      }
    });
    Ended e = run_command(srv.port(), "UID FETCH 1 BODY[]");
    state.counters["ok"] = failed_with(e, error::Code::Timeout) && e.seconds < 180 ? 1 : 0;
    state.counters["seconds"] = e.seconds;
  }
}

void BM_SlowLiteral(benchmark::State& state) {
  constexpr std::size_t kSize = 25u << 20;
  constexpr double kRate = 1u << 20;  // bytes per second
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>('a' + i % 26);
  for (auto _ : state) {
    Server srv([&](const Server::Send& send) {
      if (!send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(kSize) + "}\r\n")) return;
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t off = 0; off < kSize; off += 16384) {
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>(static_cast<double>(off) / kRate));
        if (!send(std::string_view(body).substr(off, 16384))) return;
      }
      send(")\r\nc1 OK done\r\n");
    });
    Ended e = run_command(srv.port(), "UID FETCH 1 BODY[]");
    bool ok = false;
    if (auto* d = std::get_if<imap::Done>(&e.result); d && d->responses.size() == 1) {
      auto f = imap::fetched(d->responses[0]);
      ok = f && f->body && *f->body == body;
    }
    state.counters["ok"] = ok ? 1 : 0;
    state.counters["seconds"] = e.seconds;
  }
}

void BM_OversizedProbe(benchmark::State& state) {
  constexpr std::size_t kAnnounced = 266000000;
  for (auto _ : state) {
    Server srv([](const Server::Send& send) {
      if (!send("* 1 FETCH (UID 1 BODY[2]<0> {" + std::to_string(kAnnounced) + "}\r\n")) return;
      const std::string chunk(1 << 16, 'A');
      for (std::size_t sent = 0; sent < kAnnounced; sent += chunk.size())
        if (!send(chunk)) return;
      send(")\r\nc1 OK done\r\n");
    });
    const bool reset = benchmem::reset_peak();
    const std::size_t before = benchmem::status_bytes("VmHWM");
    Ended e = run_command(srv.port(), "UID FETCH 1 (UID BODY.PEEK[2]<0.128>)");
    const std::size_t peak = benchmem::status_bytes("VmHWM");
    state.counters["ok"] = failed_with(e, error::Code::TooLarge) ? 1 : 0;
    state.counters["seconds"] = e.seconds;
    state.counters["growth_mb"] = reset ? static_cast<double>(peak - before) / (1 << 20) : -1;
    state.counters["wire_mb"] = static_cast<double>(srv.sent()) / (1 << 20);
  }
}

void BM_DripTwoKiB(benchmark::State& state) {
  for (auto _ : state) {
    Server srv([](const Server::Send& send) {
      if (!send("* 1 FETCH (UID 1 BODY[] {10000000}\r\n")) return;
      for (int i = 0; i < 60; ++i) {
        if (!send(std::string(2048, 'x'))) return;
        std::this_thread::sleep_for(10s);
      }
    });
    Ended e = run_command(srv.port(), "UID FETCH 1 BODY[]");
    state.counters["ok"] = failed_with(e, error::Code::Timeout) && e.seconds < 200 ? 1 : 0;
    state.counters["seconds"] = e.seconds;
  }
}

void BM_SearchProgress(benchmark::State& state) {
  for (auto _ : state) {
    Server srv([](const Server::Send& send) {
      for (int i = 1; i <= 30; ++i) {
        std::this_thread::sleep_for(10s);
        if (!send("* OK Searched " + std::to_string(i * 100 / 31) + "% of the mailbox, ETA 0:05\r\n")) return;
      }
      send("* SEARCH 999999\r\nc1 OK Search completed\r\n");
    });
    Ended e = run_command(srv.port(), "UID SEARCH BODY needle");
    state.counters["ok"] = std::holds_alternative<imap::Done>(e.result) ? 1 : 0;
    state.counters["seconds"] = e.seconds;
  }
}

}  // namespace

BENCHMARK(BM_FloodStatus)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FloodList)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FloodTinyValues)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Drip)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SlowLiteral)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OversizedProbe)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DripTwoKiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SearchProgress)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
