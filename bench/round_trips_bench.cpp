// The core's actions on a network with delay: every IMAP and SMTP connection goes through a proxy on loopback
// that holds each direction's bytes back by RTT/2 (so one round trip costs RTT), against the rig's Dovecot
// and Postfix. For RTT 0, 50 and 150 ms it prints, per action, the median time from the call to its result
// and the round trips counted by the proxy up to that moment: each time an answer reaches the client after it
// sent is one step (the TCP connect is the first), summed over the action's connections. So a round trip
// counts once the client could have waited for it: a command written on the way out whose answer the action
// does not wait for (the \Seen store of an open) counts when that answer comes, not within the action.
//   open plain / open html (5 inline images) / open 2 MB pdf: "mail_get" of a listed, unread message (body
//                      cache emptied, the account's connection in use)
//   conversation 5:    five "mail_get" started together, to the first reply
//   conversation all:  the same, to the last reply
//   cold start:        no connection, no cache: the folder list and the inbox's list asked together, to the
//                      inbox's list
//   search:            "mail_search" in the folder open on the connection, five hits
//   send:              "mail_send"'s work after the delay: SMTP with one recipient, then the copy in Sent
// Needs the rig's environment (tests/peers/start, with Postfix); bench/run runs it. Options: --runs N (5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imap/conn.h"
#include "mail/folders.h"
#include "mail/list.h"
#include "mail/read.h"
#include "mail/search.h"
#include "mail/send.h"
#include "mail/session.h"
#include "mail/structure.h"
#include "net/runtime.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/secrets.h"

#include "data_root.h"
#include "rig_message.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- the delaying proxy ----

class Proxy {
 public:
  Proxy(std::uint16_t target, std::chrono::milliseconds rtt) : target_(target), half_(rtt / 2) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::uint16_t port() const { return port_; }
  // Round trips of every connection so far.
  long rounds() const { return rounds_.load(); }

 private:
  // One direction of one connection: bytes read now, written RTT/2 later, in order.
  struct Pipe {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<Clock::time_point, std::string>> due;  // empty string: the end
  };
  // Whether the client has sent something the server has not answered since.
  struct Link {
    std::mutex mutex;
    bool asked = false;
  };

  static int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      const int server = connect_to(target_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++rounds_;  // the connect
      auto link = std::make_shared<Link>();
      auto up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
      std::thread([=, this] { read_side(client, up, link, true); }).detach();
      std::thread([=, this] { write_side(server, up, link, false); }).detach();
      std::thread([=, this] { read_side(server, down, link, false); }).detach();
      std::thread([=, this] { write_side(client, down, link, true); }).detach();
    }
  }

  void read_side(int fd, std::shared_ptr<Pipe> pipe, std::shared_ptr<Link> link, bool from_client) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      const auto at = Clock::now() + half_;
      if (n > 0 && from_client) {
        std::lock_guard lock(link->mutex);
        link->asked = true;
      }
      {
        std::lock_guard lock(pipe->mutex);
        pipe->due.emplace_back(at, n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
      }
      pipe->wake.notify_one();
      if (n <= 0) return;
    }
  }

  void write_side(int fd, std::shared_ptr<Pipe> pipe, std::shared_ptr<Link> link, bool to_client) {
    for (;;) {
      std::pair<Clock::time_point, std::string> next;
      {
        std::unique_lock lock(pipe->mutex);
        pipe->wake.wait(lock, [&] { return !pipe->due.empty(); });
        next = std::move(pipe->due.front());
        pipe->due.pop_front();
      }
      std::this_thread::sleep_until(next.first);
      if (next.second.empty()) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
      if (to_client) {
        std::lock_guard lock(link->mutex);
        if (link->asked) {
          ++rounds_;  // counted before the client can read it
          link->asked = false;
        }
      }
      std::size_t off = 0;
      while (off < next.second.size()) {
        const ssize_t w = ::write(fd, next.second.data() + off, next.second.size() - off);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
    }
  }

  std::uint16_t target_;
  Clock::duration half_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<long> rounds_{0};
};

// ---- the messages ----

std::string head(const std::string& subject, const std::string& id, const std::string& extra = "") {
  return "From: Sender <sender@example.org>\r\nTo: me@example.net\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + id + "@bench.example>\r\n" + extra +
         "MIME-Version: 1.0\r\n";
}

std::string plain_message() {
  std::string body;
  while (body.size() < 4000) body += "A plain line of a plain message, the kind most mail is made of.\r\n";
  return head("Plain", "rt-plain") + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

std::string html_message() {
  std::string m = head("Newsletter", "rt-html") +
                  "Content-Type: multipart/related; boundary=R\r\n\r\n--R\r\nContent-Type: text/html; "
                  "charset=utf-8\r\n\r\n<h1>News</h1>";
  for (int i = 0; i < 5; ++i)
    m += "<p>Item " + std::to_string(i) + " <img src=\"cid:img" + std::to_string(i) + "@x\"></p>";
  m += "\r\n";
  for (int i = 0; i < 5; ++i)
    m += "--R\r\nContent-Type: image/png\r\nContent-ID: <img" + std::to_string(i) +
         "@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         benchroot::base64_lines(benchroot::noise(12000 + 1000 * static_cast<std::size_t>(i)));
  return m + "--R--\r\n";
}

std::string pdf_message() {
  return head("Report", "rt-pdf") +
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\n"
         "The report is attached.\r\n--B\r\nContent-Type: application/pdf; name=report.pdf\r\n"
         "Content-Disposition: attachment; filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         benchroot::base64_lines(benchroot::noise(2u << 20)) + "--B--\r\n";
}

std::string thread_message(int i) {
  const std::string refs =
      i == 0 ? "" : "In-Reply-To: <rt-thread-0@bench.example>\r\nReferences: <rt-thread-0@bench.example>\r\n";
  return head(i == 0 ? "Plans" : "Re: Plans", "rt-thread-" + std::to_string(i), refs) +
         "Content-Type: text/plain; charset=utf-8\r\n\r\nMessage " + std::to_string(i) +
         " of the conversation, with the Quarterly figures.\r\n";
}

// ---- measuring ----

struct Sample {
  double ms = 0;
  long rounds = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Rig {
  std::string account = "rt";
  std::string folder;
  std::uint16_t imap_port = 0, smtp_port = 0;
  std::string user, pass;
  std::optional<imap::Conn> admin;  // straight to Dovecot, not through the proxy
  std::map<std::string, std::uint32_t> uids;
};

template <class T>
T on_runtime(asio::awaitable<T> a) {
  return net::block_on(std::move(a));
}

void admin_run(Rig& rig, std::string command) {
  auto r = on_runtime([](imap::Conn& c, std::string cmd) -> asio::awaitable<bool> {
    auto done = co_await c.run(imap::Cmd(std::move(cmd)));
    co_return std::holds_alternative<imap::Done>(done);
  }(*rig.admin, std::move(command)));
  if (!r) std::fprintf(stderr, "[bench] admin command failed\n");
}

// The message unread on the server and in the cached list, its body cache emptied.
void unread(Rig& rig, std::uint32_t uid) {
  admin_run(rig, "UID STORE " + std::to_string(uid) + " -FLAGS.SILENT (\\Seen)");
  cache::update(rig.account, rig.folder, cache::flag_change({uid}, "\\Seen", false));
  std::error_code ec;
  std::filesystem::remove(cache::body_file(rig.account, rig.folder, uid), ec);
}

void save_account(const Rig& rig, const Proxy& imap, const Proxy& smtp) {
  model::Account a;
  a.id = rig.account;
  a.name = "Round trips";
  a.email = rig.user;
  a.server.imap_host = "127.0.0.1";
  a.server.imap_port = imap.port();
  a.server.imap_security = model::Security::Tls;
  a.server.smtp_host = "127.0.0.1";
  a.server.smtp_port = smtp.port();
  a.server.smtp_security = model::Security::Starttls;
  (void)accounts::save({a});
}

template <class T>
void check(const error::Result<T>& r, const char* what) {
  if (!r) std::fprintf(stderr, "[bench] %s failed: %s\n", what, r.error().text().c_str());
}

Sample timed(const Proxy& p, const std::function<void()>& action) {
  const long r0 = p.rounds();
  const auto t0 = Clock::now();
  action();
  return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), p.rounds() - r0};
}

// Opens started together: when the first answered, and how many have.
struct Race {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Sample> first;
  std::optional<Sample> last;
  int finished = 0;
  long r0 = 0;
  Clock::time_point t0;
  const Proxy* proxy = nullptr;
};

asio::awaitable<void> open_one(model::MessageRef ref, Race* race) {
  auto r = co_await mail::get_message(std::move(ref));
  check(r, "conversation");
  std::lock_guard lock(race->mutex);
  if (!race->first)
    race->first = Sample{std::chrono::duration<double, std::milli>(Clock::now() - race->t0).count(),
                         race->proxy->rounds() - race->r0};
  if (++race->finished == 5)
    race->last = Sample{std::chrono::duration<double, std::milli>(Clock::now() - race->t0).count(),
                        race->proxy->rounds() - race->r0};
  race->wake.notify_all();
}

void keep_warm(Rig& rig) {
  check(on_runtime(mail::sync_folder(rig.account, rig.folder)), "list");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  Rig rig;
  rig.user = env("QM_IMAP_USER");
  rig.pass = env("QM_IMAP_PASS");
  if (env("QM_IMAP_HOST").empty() || env("QM_POSTFIX_PORT").empty() || rig.user.empty()) {
    std::fprintf(stderr, "needs the rig with Postfix: source the env file of tests/peers/start\n");
    return 1;
  }
  rig.imap_port = static_cast<std::uint16_t>(std::stoi(env("QM_IMAP_TLS_PORT")));
  rig.smtp_port = static_cast<std::uint16_t>(std::stoi(env("QM_POSTFIX_PORT")));
  if (!benchroot::make()) return 1;
  secrets::use_backend(
      {.get = [pass = rig.pass](const std::string&) -> error::Result<std::string> { return pass; },
       .set = {},
       .remove = {}});

  // The messages, in a folder of this run's own.
  auto admin =
      on_runtime(imap::Conn::login("localhost", rig.imap_port, model::Security::Tls, rig.user, rig.pass));
  if (!admin) {
    std::fprintf(stderr, "admin login: %s\n", admin.error().text().c_str());
    return 1;
  }
  rig.admin.emplace(std::move(*admin));
  rig.folder = "bench-rt-" + std::to_string(::getpid());
  admin_run(rig, "CREATE " + rig.folder);
  auto append = [&](const std::string& key, std::string message) {
    auto uid = on_runtime(rig.admin->append(rig.folder, "", std::move(message)));
    rig.uids[key] = uid && *uid ? **uid : 0;
  };
  append("plain", plain_message());
  append("html", html_message());
  append("pdf", pdf_message());
  for (int i = 0; i < 5; ++i) append("thread" + std::to_string(i), thread_message(i));
  admin_run(rig, "SELECT " + rig.folder);

  std::printf("%-16s %8s %8s %8s   %s\n", "action", "RTT 0", "RTT 50", "RTT 150", "(median ms, round trips)");
  std::map<std::string, std::vector<std::string>> rows;
  const std::vector<std::string> order = {"open plain",       "open html",  "open pdf 2 MB", "conversation 5",
                                          "conversation all", "cold start", "search",        "send"};
  for (int rtt : {0, 50, 150}) {
    Proxy imap(rig.imap_port, std::chrono::milliseconds(rtt));
    Proxy smtp(rig.smtp_port, std::chrono::milliseconds(rtt));
    on_runtime(mail::close(rig.account));
    save_account(rig, imap, smtp);
    std::map<std::string, std::vector<Sample>> got;

    // Cold start: no connection, nothing cached; the start asks for the folders and the inbox together.
    for (int run = 0; run < runs; ++run) {
      on_runtime(mail::close(rig.account));
      cache::drop_account(rig.account);
      {
        std::lock_guard lock(mail::structure::KNOWN.mutex);
        mail::structure::KNOWN.by_key.clear();
        mail::structure::KNOWN.order.clear();
      }
      Sample s;
      const long r0 = imap.rounds();
      const auto t0 = Clock::now();
      auto folders = net::spawn([](std::string id) -> asio::awaitable<void> {
        (void)co_await mail::list_folders(std::move(id), std::nullopt);
      }(rig.account));
      auto inbox = on_runtime(mail::list_messages(rig.account, "INBOX", std::nullopt));
      s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      s.rounds = imap.rounds() - r0;
      check(inbox, "cold start");
      while (!folders.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      got["cold start"].push_back(s);
    }
    keep_warm(rig);  // the bench folder listed: its structures are known, its rows cached

    for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
             {"open plain", "plain"}, {"open html", "html"}, {"open pdf 2 MB", "pdf"}}) {
      for (int run = 0; run < runs; ++run) {
        unread(rig, rig.uids[key]);
        keep_warm(rig);
        const model::MessageRef ref{rig.account, rig.folder, rig.uids[key]};
        got[name].push_back(timed(imap, [&] { check(on_runtime(mail::get_message(ref)), "open"); }));
      }
    }

    for (int run = 0; run < runs; ++run) {
      for (int i = 0; i < 5; ++i) unread(rig, rig.uids["thread" + std::to_string(i)]);
      keep_warm(rig);
      Race race;
      race.proxy = &imap;
      race.r0 = imap.rounds();
      race.t0 = Clock::now();
      for (int i = 4; i >= 0; --i)
        net::spawn(open_one({rig.account, rig.folder, rig.uids["thread" + std::to_string(i)]}, &race));
      std::unique_lock lock(race.mutex);
      race.wake.wait(lock, [&] { return race.finished == 5; });
      got["conversation 5"].push_back(*race.first);
      got["conversation all"].push_back(*race.last);
    }

    for (int run = 0; run < runs; ++run) {
      keep_warm(rig);
      got["search"].push_back(timed(imap, [&] {
        auto page = on_runtime(mail::search(rig.account, rig.folder, "Quarterly"));
        check(page, "search");
        if (page && page->messages.size() != 5)
          std::fprintf(stderr, "[bench] search found %zu\n", page->messages.size());
      }));
    }

    for (int run = 0; run < runs; ++run) {
      keep_warm(rig);
      model::Draft d;
      d.id = "rt-draft-" + std::to_string(run);
      d.account_id = rig.account;
      d.to = {"someone@example.org"};
      d.subject = "Round trips";
      d.html = "<p>Hello over a slow network.</p>";
      const long s0 = smtp.rounds();
      Sample s = timed(imap, [&] { check(on_runtime(mail::send_draft(d)), "send"); });
      s.rounds += smtp.rounds() - s0;
      got["send"].push_back(s);
    }

    for (const auto& name : order) {
      std::vector<double> ms, rounds;
      for (const auto& s : got[name]) {
        ms.push_back(s.ms);
        rounds.push_back(static_cast<double>(s.rounds));
      }
      char cell[64];
      std::snprintf(cell, sizeof cell, "%6.0f ms %2.0f rt", median(ms), median(rounds));
      rows[name].push_back(cell);
    }
    on_runtime(mail::close(rig.account));
  }
  for (const auto& name : order) {
    std::printf("%-16s", name.c_str());
    for (const auto& c : rows[name]) std::printf("  %s", c.c_str());
    std::printf("\n");
  }
  admin_run(rig, "DELETE " + rig.folder);
  benchroot::remove();
  std::fflush(stdout);
  std::_Exit(0);  // the proxies' threads are still blocked in their reads
}
