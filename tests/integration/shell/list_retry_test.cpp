// A message list whose server closes the connection in the middle of the first header fetch: "mail_list"
// answers with the dropped connection ("unreachable", "connection closed"), then the list is tried again in
// the background after the watcher's back-off (the waits recorded, never slept), and once a try succeeds
// "folderChanged" tells the interface to load it. Against the scripted server over implicit TLS, which drops
// the first two connections mid-FETCH and serves the third.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "fake_imap.h"
#include "mail/list_retry.h"
#include "mail/session.h"
#include "net/runtime.h"
#include "shell/commands/commands.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/events.h"
#include "store/secrets.h"
#include "store_scratch.h"

namespace {

using namespace std::chrono_literals;

// What the server says to one connection. `drop`: the FETCH of the list gets half a response, then the
// connection is closed.
void script(fake::Peer& p, bool drop) {
  p.send("* OK ready\r\n");
  for (;;) {
    const std::string line = p.line();
    if (line.empty()) return;
    const std::string tag = line.substr(0, line.find(' '));
    const std::string cmd = line.substr(tag.size() + 1);
    std::string out;
    if (cmd.starts_with("CAPABILITY")) {
      out = "* CAPABILITY IMAP4rev1\r\n";
    } else if (cmd.starts_with("SELECT")) {
      out = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 4] n\r\n";
    } else if (cmd.starts_with("FETCH")) {
      if (drop) {
        p.send("* 1 FETCH (UID 1 FLAGS () BODY[HEADER.FIELDS (SUBJECT)] {40}\r\nSubject: m");
        p.close();
        return;
      }
      for (int uid = 1; uid <= 3; ++uid) {
        const std::string h = "Subject: m" + std::to_string(uid) + "\r\n\r\n";
        out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
               " FLAGS () RFC822.SIZE 100 BODY[HEADER.FIELDS (SUBJECT)] {" + std::to_string(h.size()) +
               "}\r\n" + h + ")\r\n";
      }
    }
    p.send(out + tag + " OK done\r\n");
  }
}

struct Recorded {
  std::mutex mutex;
  std::vector<net::Duration> waits;
  std::vector<model::MailEvent> events;
  std::promise<void> changed;
};
Recorded& recorded() {
  static Recorded r;
  return r;
}

class ListRetry : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    fake::use_test_trust();
    events::init(
        [](model::MailEvent e) {
          auto& r = recorded();
          std::lock_guard lock(r.mutex);
          const bool folder_changed = std::holds_alternative<model::MailEvent::FolderChanged>(e.v);
          r.events.push_back(std::move(e));
          if (folder_changed) r.changed.set_value();
        },
        {});
    mail::configure_retry([](net::Duration d) -> asio::awaitable<void> {
      auto& r = recorded();
      std::lock_guard lock(r.mutex);
      r.waits.push_back(d);
      co_return;
    });
    secrets::use_backend(
        {.get = [](const std::string&) -> error::Result<std::string> { return std::string("pw"); },
         .set = {},
         .remove = {}});
  }
  void TearDown() override { mail::configure_retry({}); }
};

}  // namespace

TEST_F(ListRetry, ADroppedConnectionIsToldAsSuchAndTheListComesWithTheRetry) {
  std::atomic<int> connections{0};
  fake::Server srv([&](fake::Peer& p) { script(p, ++connections <= 4); }, "server", 5);
  model::Account a;
  a.id = "retry";
  a.email = "me@example.org";
  a.server.imap_host = "localhost";
  a.server.imap_port = srv.port();
  a.server.imap_security = model::Security::Tls;
  ASSERT_TRUE(accounts::save({a}));
  auto changed = recorded().changed.get_future();

  auto first = net::block_on(commands::mail_list("retry", "Box", std::nullopt));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), error::MailError(error::Code::Unreachable, "connection closed"));

  // A list whose connection broke under it asks once more on a fresh one (dropped too). The retry after 5 s
  // meets the same two drops; the one after 10 s, the fifth connection, serves the list. The generous bound
  // only keeps a broken build from hanging.
  ASSERT_EQ(changed.wait_for(120s), std::future_status::ready);
  {
    auto& r = recorded();
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.waits, (std::vector<net::Duration>{5s, 10s}));  // the watcher's back-off
    ASSERT_EQ(r.events.size(), 1u);
    const auto* e = std::get_if<model::MailEvent::FolderChanged>(&r.events[0].v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->account_id, "retry");
    EXPECT_EQ(e->folder, "Box");
  }
  // What the interface loads on that event: the list the retry synchronised.
  auto cached = net::block_on(commands::mail_list("retry", "Box", model::ListOptions{true, std::nullopt}));
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->messages.size(), 3u);
  EXPECT_EQ(cached->messages.front().subject, "m3");
  net::block_on(mail::close("retry"));
  srv.join();
  EXPECT_EQ(connections, 5);
}
