// A TCP proxy on loopback that stands for a slow link in front of a test server: every chunk of bytes reaches
// the other side `delay` after it was read (in order, both ways), and the next chunk from a client can be
// held longer once (a server slow to answer one command). It counts the connections it accepted and the most
// client connections open at one time (a client that closed before the next connected counts as gone, also
// when the proxy has not read its end yet).
//
//   tests::DelayProxy proxy("127.0.0.1", server_port, 150ms);
//   account.server.imap_port = proxy.port();
//   ... proxy.accepted(), proxy.most_at_once()
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tests {

class DelayProxy {
 public:
  using Clock = std::chrono::steady_clock;

  DelayProxy(std::string host, std::uint16_t upstream, std::chrono::milliseconds delay)
      : host_(std::move(host)), upstream_(upstream), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  ~DelayProxy() {
    stop_ = true;
    char c = 0;
    (void)::write(wake_[1], &c, 1);
    thread_.join();
    for (auto& p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int most_at_once() const { return most_; }
  // The next chunk a client sends reaches the server `extra` later than the delay says.
  void hold_next(std::chrono::milliseconds extra) { hold_ = extra.count(); }
  // Cuts the oldest connection open now: both of its sockets are closed, as when the path breaks and each
  // side finds out.
  void cut_oldest() {
    cut_ = true;
    char c = 0;
    (void)::write(wake_[1], &c, 1);
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the end (shut the other side's writing down)
  };
  struct Pair {
    int client = -1, server = -1;
    bool client_open = true;        // the client has not closed its side
    bool done[2] = {false, false};  // 0: client to server read its end; 1: server to client
    std::deque<Chunk> queue[2];
  };

  static bool closed_by_peer(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  int open_clients() {
    int n = 0;
    for (auto& p : pairs_) {
      if (p.client_open && closed_by_peer(p.client)) p.client_open = false;
      n += p.client_open;
    }
    return n;
  }

  void accept_one() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_);
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      ::close(s);
      return;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    Pair p;
    p.client = c;
    p.server = s;
    pairs_.push_back(std::move(p));
    const int now = open_clients();
    if (now > most_) most_ = now;
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Pair*, int>> who;
    while (!stop_) {
      fds.clear();
      who.clear();
      fds.push_back({listener_, POLLIN, 0});
      fds.push_back({wake_[0], POLLIN, 0});
      auto next = Clock::now() + std::chrono::milliseconds(50);
      for (auto& p : pairs_) {
        for (int dir = 0; dir < 2; ++dir) {
          if (!p.done[dir]) {
            fds.push_back({dir == 0 ? p.client : p.server, POLLIN, 0});
            who.emplace_back(&p, dir);
          }
          if (!p.queue[dir].empty() && p.queue[dir].front().due < next) next = p.queue[dir].front().due;
        }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
      if (fds[0].revents & POLLIN) accept_one();
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      if (cut_.exchange(false) && !pairs_.empty()) {
        ::close(pairs_.front().client);
        ::close(pairs_.front().server);
        pairs_.pop_front();
        continue;
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto [p, dir] = who[i - 2];
        char buf[65536];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        auto due = Clock::now() + delay_;
        if (dir == 0) due += std::chrono::milliseconds(hold_.exchange(0));
        if (n <= 0) {
          p->done[dir] = true;
          if (dir == 0) p->client_open = false;
          p->queue[dir].push_back({due, {}});
        } else {
          p->queue[dir].push_back({due, std::string(buf, static_cast<std::size_t>(n))});
        }
      }
      const auto now = Clock::now();
      for (auto& p : pairs_) {
        for (int dir = 0; dir < 2; ++dir) {
          auto& q = p.queue[dir];
          const int to = dir == 0 ? p.server : p.client;
          while (!q.empty() && q.front().due <= now) {
            if (q.front().bytes.empty()) {
              ::shutdown(to, SHUT_WR);
            } else {
              const std::string& b = q.front().bytes;
              for (std::size_t off = 0; off < b.size();) {
                const ssize_t w = ::send(to, b.data() + off, b.size() - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
              }
            }
            q.pop_front();
          }
        }
      }
      // Pairs whose both ends are over and sent on are let go.
      for (auto it = pairs_.begin(); it != pairs_.end();) {
        if (it->done[0] && it->done[1] && it->queue[0].empty() && it->queue[1].empty()) {
          ::close(it->client);
          ::close(it->server);
          it = pairs_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::string host_;
  std::uint16_t upstream_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> most_{0};
  std::atomic<long long> hold_{0};
  std::atomic<bool> cut_{false};
  std::list<Pair> pairs_;  // touched by the loop only
  std::thread thread_;
};

}  // namespace tests
