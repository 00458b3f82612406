// A mail account "acc" whose connection talks to a scripted fake IMAP server, for the tests of reading,
// attachments, flags and search: every command the core sends is in the transcript, and the test decides the
// answers. A second account "down" points at a port where nothing listens.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_imap.h"
#include "mail/session.h"
#include "store/accounts.h"
#include "store/secrets.h"
#include "store_scratch.h"

namespace readtest {

inline model::Account account(const std::string& id, std::uint16_t port) {
  model::Account a;
  a.id = id;
  a.name = id;
  a.email = id + "@example.org";
  a.server.imap_host = "127.0.0.1";
  a.server.imap_port = port;
  a.server.imap_security = model::Security::Starttls;
  return a;
}

// The answer to SELECT of any mailbox.
inline std::string selected(const std::string& tag) {
  return "* 10 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 300] n\r\n" + tag +
         " OK [READ-WRITE] done\r\n";
}

// One FETCH record holding a whole message.
inline std::string whole(std::uint32_t uid, const std::string& flags, const std::string& raw) {
  return "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags + ") BODY[] {" +
         std::to_string(raw.size()) + "}\r\n" + raw + ")\r\n";
}

// One FETCH record of a message-list line.
inline std::string header_item(std::uint32_t uid) {
  const std::string header = "Subject: m" + std::to_string(uid) + "\r\nFrom: a@example.org\r\n\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS () INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" RFC822.SIZE 100 "
         "BODY[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES)] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

class FakeAccount : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    ASSERT_TRUE(accounts::save({account("acc", 1), account("down", 1)}));
    secrets::use_backend(
        {.get = [](const std::string&) -> error::Result<std::string> { return std::string("pw"); },
         .set = {},
         .remove = {}});
  }
  void TearDown() override {
    mail::slot("acc")->conn.reset();
    if (server_) server_->join();
    scratch::Root::TearDown();
  }

  // Starts the server: `reply` answers each command (the default answers SELECT and says OK to the rest).
  void serve(fake::Reply reply = {}) {
    server_ = std::make_unique<fake::Server>([reply](fake::Peer& p) {
      fake::serve(p, [reply](const std::string& tag, const std::string& cmd) {
        if (reply) {
          std::string r = reply(tag, cmd);
          if (!r.empty()) return r;
        }
        if (cmd.starts_with("SELECT ")) return selected(tag);
        return tag + " OK done\r\n";
      });
    });
  }

  // Runs a core task with "acc" connected to the server (one connection for the whole test).
  template <class T>
  T run(asio::awaitable<T> task) {
    const std::uint16_t port = server_ ? server_->port() : 1;
    return fake::run([](asio::awaitable<T> t, std::uint16_t p) -> asio::awaitable<T> {
      auto slot = mail::slot("acc");
      if (!slot->conn && p != 1) slot->conn.emplace(co_await fake::plain_conn(p));
      co_return co_await std::move(t);
    }(std::move(task), port));
  }
  void run(asio::awaitable<void> task) {
    run([](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }

  // The commands sent so far without their tags, one per line (literal bytes stay inside their line). Ends
  // the connection: call it once, at the end of a test.
  std::vector<std::string> commands() {
    mail::slot("acc")->conn.reset();
    server_->join();
    std::vector<std::string> out;
    std::istringstream in(server_->transcript());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto blank = line.find(' ');
      if (line.starts_with("c") && blank != std::string::npos) line = line.substr(blank + 1);
      out.push_back(line);
    }
    return out;
  }
  std::string transcript() {
    mail::slot("acc")->conn.reset();
    server_->join();
    return server_->transcript();
  }

  std::unique_ptr<fake::Server> server_;
};

}  // namespace readtest
