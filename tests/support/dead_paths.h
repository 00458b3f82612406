// Paths that fail the way real networks do, on loopback: an address whose SYNs are dropped, and a proxy whose
// connections stop forwarding without closing.
//
//   SynDrop dead("127.0.0.2", port);       // connecting to 127.0.0.2:port hangs (the SYN goes unanswered)
//   FreezingProxy proxy(dovecot_port);     // 127.0.0.1:proxy.port() forwards to 127.0.0.1:dovecot_port
//   proxy.freeze();                        // the connections open now carry nothing more, and stay open
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace paths {

// A listener with a full accept queue: its backlog of 0 holds the one connection this object makes itself,
// and the kernel drops every further SYN, so that a connection attempt neither succeeds nor fails until its
// own time-out. `port` 0 picks a free one.
class SynDrop {
 public:
  explicit SynDrop(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~SynDrop();
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
};

// Forwards every connection to 127.0.0.1:target, both ways, one thread per direction.
class FreezingProxy {
 public:
  explicit FreezingProxy(std::uint16_t target);
  ~FreezingProxy();
  std::uint16_t port() const { return port_; }
  // From now on the connections open at this moment forward nothing; their sockets stay open (the kernel
  // still acknowledges what the client sends). Later connections forward as before.
  void freeze();
  // How many connections were accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  struct Link;
  void accept_loop();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t target_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace paths
