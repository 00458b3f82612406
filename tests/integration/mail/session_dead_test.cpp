// An account whose server accepts connections and never says a word: the operations that queued up behind
// its login are all answered by that one attempt, within the login's bound, and a later operation tries
// again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "mail/folders.h"
#include "mail/list.h"
#include "mail/search.h"
#include "mail/session.h"
#include "mail_session_support.h"
#include "peers.h"

using namespace std::chrono_literals;

namespace {

// A loopback port that takes every connection and keeps it open without sending anything; counts them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        taken_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> taken_;  // only touched by the thread until it ends
  std::thread thread_;
};

// Shortens the login bound of sessions for one test.
struct LoginLimit {
  explicit LoginLimit(net::Duration limit) : before(mail::login_limit()) { mail::set_login_limit(limit); }
  ~LoginLimit() { mail::set_login_limit(before); }
  net::Duration before;
};

template <class T>
error::Code failure_of(std::future<error::Result<T>>& f) {
  auto r = f.get();
  EXPECT_FALSE(r);
  return r ? error::Code::Unknown : r.error().code;
}

}  // namespace

TEST(MailSessionDead, OperationsWaitingForOneLoginShareItsFailure) {
  const auto bound = 3s;
  const LoginLimit limit(bound);
  const SilentListener silent;
  peers::ImapServer server;
  server.host = "127.0.0.1";
  server.tls_port = silent.port();
  const std::string id = peers::unique_name("dead");
  mailtest::add_account(id, server, "someone@example.org", "secret");

  // The folder list, the inbox and a search, asked for together as the interface does.
  const auto start = std::chrono::steady_clock::now();
  auto folders = mailtest::start(mail::folders(id));
  auto inbox = mailtest::start(mail::list_messages(id, "INBOX", std::nullopt));
  auto found = mailtest::start(mail::search(id, "INBOX", "offer"));
  EXPECT_EQ(failure_of(folders), error::Code::Timeout);
  EXPECT_EQ(failure_of(inbox), error::Code::Timeout);
  EXPECT_EQ(failure_of(found), error::Code::Timeout);
  const auto took = std::chrono::steady_clock::now() - start;
  // One login attempt answered all three: one connection, and the last answer came with the first one's
  // bound (three attempts one after another take three).
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_LT(took, 2 * bound) << std::chrono::duration<double>(took).count() << " s";

  // The failure answers only those that waited for it: the next operation tries again.
  auto again = mailtest::start(mail::folders(id));
  EXPECT_EQ(failure_of(again), error::Code::Timeout);
  EXPECT_EQ(silent.accepted(), 2);
}
