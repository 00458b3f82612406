/*
 * Builds two loopback fixtures that fail like broken networks, using plain POSIX sockets. SynDrop
 * binds a listener with a backlog of 0 and connects one socket of its own that is never accepted,
 * so the queue stays full and later connects hang. FreezingProxy listens on a free port, and a
 * background thread accepts clients, dials the target for each and starts two copy threads per
 * link; freeze() sets a per-link flag those threads check at least every 50 ms. Teardown order
 * matters: stop flag, shutdown of the listener to wake accept, join the acceptor, shutdown of
 * every link socket, then join the copy threads.
 */
#include "dead_paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace paths {

namespace {

// Throws when the text is not a dotted IPv4 address; the port is put in network byte order.
sockaddr_in v4(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address");
  return a;
}

// After binding to port 0 this reads back the port the kernel chose.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// SO_REUSEADDR lets a port from an earlier test be bound again at once; on failure the socket is
// closed before throwing.
int listener(const std::string& address, std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto a = v4(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  return fd;
}

}  // namespace

SynDrop::SynDrop(const std::string& address, std::uint16_t port) {
  listen_fd_ = listener(address, port, 0);
  port_ = local_port(listen_fd_);
  // The one connection the queue holds; it is never accepted.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Uses port_, not port: when port was 0 only port_ holds the real one.
  auto a = v4(address, port_);
  if (::connect(filler_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot fill the accept queue");
}

SynDrop::~SynDrop() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

struct FreezingProxy::Link {
  int client = -1;
  int server = -1;
  // Atomic because freeze() writes it under the mutex while the copy threads read it without the
  // lock.
  std::atomic<bool> frozen{false};
  ~Link() {
    ::close(client);
    ::close(server);
  }
};

FreezingProxy::FreezingProxy(std::uint16_t target) : target_(target) {
  listen_fd_ = listener("127.0.0.1", 0, 16);
  port_ = local_port(listen_fd_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FreezingProxy::~FreezingProxy() {
  // stop_ is set before the shutdown so that accept_loop, woken by the failing accept, returns.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutting down both sockets makes blocked reads return 0, so each copy thread ends.
    for (auto& l : links_) {
      ::shutdown(l->client, SHUT_RDWR);
      ::shutdown(l->server, SHUT_RDWR);
    }
  }
  // Joined outside the lock; the acceptor, the only thread adding threads, has already ended.
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void FreezingProxy::freeze() {
  std::lock_guard lock(mutex_);
  for (auto& l : links_) l->frozen = true;
}

void FreezingProxy::accept_loop() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A client accepted while stopping is closed at once rather than linked.
    if (client < 0 || stop_) {
      if (client >= 0) ::close(client);
      return;
    }
    // Counted even when the upstream connect fails below.
    ++accepted_;
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = v4("127.0.0.1", target_);
    // On failure the link is dropped here and its destructor closes both sockets.
    if (::connect(link->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    std::lock_guard lock(mutex_);
    links_.push_back(link);
    // Direction 0 copies client to server, direction 1 server to client.
    for (int dir = 0; dir < 2; ++dir) {
      threads_.emplace_back([this, link, dir] {
        const int from = dir == 0 ? link->client : link->server;
        const int to = dir == 0 ? link->server : link->client;
        char buf[16384];
        for (;;) {
          // A frozen link reads nothing more: what the peer sends stays in the kernel's buffers.
          if (link->frozen) {
            // Asks for no events, so the poll only waits up to 50 ms and nothing is read.
            pollfd p{from, 0, 0};
            ::poll(&p, 1, 50);
            if (stop_) return;
            continue;
          }
          pollfd p{from, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) {
            if (stop_) return;
            continue;
          }
          // Checked again after poll so bytes arriving as freeze() runs are not forwarded.
          if (link->frozen) continue;
          const ssize_t n = ::read(from, buf, sizeof buf);
          // End of stream or an error half-closes the other side, so its reader sees the end too.
          if (n <= 0) {
            ::shutdown(to, SHUT_WR);
            return;
          }
          for (ssize_t off = 0; off < n;) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the loop resends what a
            // partial write left.
            const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
      });
    }
  }
}

}  // namespace paths
