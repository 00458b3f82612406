// The commands a message list sends, against a scripted mailbox: the newest 50 by sequence number, the flags
// FETCH over the cached range, one header FETCH for exactly the new UIDs, nothing for an empty folder, older
// pages by sequence number from the cursor's position (an ESEARCH count, or the cursor's own sequence
// number), and no SEARCH below UID 2.
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_imap.h"
#include "imap/uids.h"
#include "mail/list.h"
#include "mail/session.h"
#include "store/accounts.h"
#include "store_scratch.h"

namespace {

// A mailbox of UIDs with flags, served over the scripted server. Every command is logged without its tag.
struct Mailbox {
  std::mutex mutex;
  std::uint32_t validity = 9;
  bool esearch = false;
  std::map<std::uint32_t, std::string> flags;  // UID -> flag list text
  std::vector<std::string> log;

  static std::pair<std::uint32_t, std::uint32_t> range(const std::string& set, std::uint32_t star) {
    const auto colon = set.find(':');
    const std::uint32_t a = static_cast<std::uint32_t>(std::stoul(set.substr(0, colon)));
    if (colon == std::string::npos) return {a, a};
    const std::string b = set.substr(colon + 1);
    return {a, b == "*" ? star : static_cast<std::uint32_t>(std::stoul(b))};
  }

  std::string item(std::uint32_t seq, std::uint32_t uid, bool headers) {
    std::string out =
        "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags[uid] + ")";
    if (headers) {
      const std::string h = "Subject: m" + std::to_string(uid) + "\r\n\r\n";
      out += " RFC822.SIZE 100 BODY[HEADER.FIELDS (SUBJECT)] {" + std::to_string(h.size()) + "}\r\n" + h;
    }
    return out + ")\r\n";
  }

  std::string reply(const std::string& tag, std::string cmd) {
    std::lock_guard lock(mutex);
    cmd.erase(cmd.size() - 2);  // CRLF
    log.push_back(cmd);
    std::vector<std::uint32_t> uids;
    for (const auto& [uid, f] : flags) uids.push_back(uid);
    const std::uint32_t max_uid = uids.empty() ? 0 : uids.back();
    std::string out;
    if (cmd == "CAPABILITY") {
      out = esearch ? "* CAPABILITY IMAP4rev1 ESEARCH\r\n" : "* CAPABILITY IMAP4rev1\r\n";
    } else if (cmd.rfind("SEARCH RETURN (COUNT) UID 1:", 0) == 0) {
      const auto top = std::stoul(cmd.substr(28));
      std::size_t n = 0;
      for (auto u : uids) n += u <= top;
      out = "* ESEARCH (TAG \"" + tag + "\") COUNT " + std::to_string(n) + "\r\n";
    } else if (cmd.rfind("SELECT ", 0) == 0) {
      out = "* " + std::to_string(uids.size()) + " EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(validity) +
            "] v\r\n* OK [UIDNEXT " + std::to_string(max_uid + 1) + "] n\r\n";
    } else if (cmd.rfind("FETCH ", 0) == 0) {  // by sequence number
      const auto [a, b] = range(cmd.substr(6, cmd.find(' ', 6) - 6), static_cast<std::uint32_t>(uids.size()));
      for (std::uint32_t seq = a; seq <= b && seq <= uids.size(); ++seq)
        out += item(seq, uids[seq - 1], true);
    } else if (cmd.rfind("UID FETCH ", 0) == 0) {
      const std::string set = cmd.substr(10, cmd.find(' ', 10) - 10);
      const bool headers = cmd.find("BODY.PEEK") != std::string::npos;
      std::stringstream pieces(set);
      std::string piece;
      while (std::getline(pieces, piece, ',')) {
        auto [a, b] = range(piece, max_uid);
        if (a > b) std::swap(a, b);
        for (std::size_t i = 0; i < uids.size(); ++i)
          if (uids[i] >= a && uids[i] <= b) out += item(static_cast<std::uint32_t>(i + 1), uids[i], headers);
      }
    } else if (cmd.rfind("UID SEARCH UID 1:", 0) == 0) {
      const auto top = std::stoul(cmd.substr(17));
      out = "* SEARCH";
      for (auto u : uids)
        if (u <= top) out += " " + std::to_string(u);
      out += "\r\n";
    }
    return out + tag + " OK done\r\n";
  }
};

class MailListWire : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    model::Account a;
    a.id = "wire";
    a.email = "me@example.org";
    ASSERT_TRUE(accounts::save({a}));
  }

  // Runs `body` with the account's slot holding a connection to the scripted mailbox.
  template <class Body>
  void with_server(Mailbox& box, Body body) {
    fake::Server srv([&](fake::Peer& p) {
      fake::serve(p, [&](const std::string& tag, const std::string& cmd) { return box.reply(tag, cmd); });
    });
    fake::run([&]() -> asio::awaitable<bool> {
      mail::slot("wire")->conn.emplace(co_await fake::plain_conn(srv.port()));
      co_await mail::slot("wire")->conn->capability();
      box.log.clear();
      co_await body();
      mail::slot("wire")->conn.reset();
      co_return true;
    }());
    srv.join();
  }

  static std::vector<std::string> fetches(Mailbox& box) {
    std::vector<std::string> out;
    for (const auto& c : box.log)
      if (c.find("SEARCH") != std::string::npos)
        out.push_back(c);
      else if (c.find("FETCH") != std::string::npos)
        out.push_back(c.substr(0, c.find(" (")) + (c.find("BODY.PEEK") != std::string::npos ? " headers"
                                                   : c.find("FLAGS") != std::string::npos   ? " flags"
                                                                                            : " position"));
    box.log.clear();
    return out;
  }
};

using Log = std::vector<std::string>;

}  // namespace

TEST_F(MailListWire, FirstViewThenIncrementalRefreshes) {
  Mailbox box;
  for (std::uint32_t uid = 1; uid <= 120; ++uid) box.flags[uid] = "";
  with_server(box, [&]() -> asio::awaitable<void> {
    auto p = co_await mail::sync_folder("wire", "Box");
    EXPECT_TRUE(p);
    EXPECT_EQ(fetches(box), (Log{"FETCH 71:* headers"}));
    EXPECT_EQ(p->messages.size(), 50u);
    EXPECT_EQ(p->messages.front().subject, "m120");

    // Nothing new: one flags FETCH over the cached range, no header FETCH.
    p = co_await mail::sync_folder("wire", "Box");
    EXPECT_EQ(fetches(box), (Log{"UID FETCH 71:* flags"}));

    // Two new messages and one gone: exactly the new UIDs are fetched.
    box.flags.erase(80);
    box.flags[121] = "\\Seen";
    box.flags[125] = "";
    p = co_await mail::sync_folder("wire", "Box");
    EXPECT_EQ(fetches(box), (Log{"UID FETCH 71:* flags", "UID FETCH 121,125 headers"}));
    EXPECT_EQ(p->messages.front().uid, 125u);
    EXPECT_EQ(p->messages.size(), 51u);
    EXPECT_EQ(p->total, 121u);
    EXPECT_EQ(cache::load_folder("wire", "Box")->highest_uid, 125u);

    // Older pages: the 50 highest below the cursor, found from the cursor's sequence number; nothing below
    // UID 2 is asked for.
    p = co_await mail::load_older("wire", "Box", 71);
    EXPECT_EQ(fetches(box), (Log{"UID FETCH 71 position", "FETCH 21:70 headers"}));
    EXPECT_TRUE(p->has_more);
    p = co_await mail::load_older("wire", "Box", 1);
    EXPECT_EQ(fetches(box), Log{});
    EXPECT_FALSE(p->has_more);
    EXPECT_EQ(p->total, 121u);

    // Emptied on the server: no FETCH at all.
    box.flags.clear();
    p = co_await mail::sync_folder("wire", "Box");
    EXPECT_EQ(fetches(box), Log{});
    EXPECT_TRUE(p->messages.empty());
    EXPECT_EQ(cache::load_folder("wire", "Box")->highest_uid, 125u);
    co_return;
  });
}

TEST_F(MailListWire, NewUidValidityFetchesTheNewestAgain) {
  Mailbox box;
  for (std::uint32_t uid = 1; uid <= 60; ++uid) box.flags[uid] = "";
  with_server(box, [&]() -> asio::awaitable<void> {
    auto p = co_await mail::sync_folder("wire", "Box");
    EXPECT_EQ(fetches(box), (Log{"FETCH 11:* headers"}));
    box.validity = 10;
    p = co_await mail::sync_folder("wire", "Box");
    EXPECT_EQ(fetches(box), (Log{"FETCH 11:* headers"}));
    EXPECT_EQ(cache::load_folder("wire", "Box")->uid_validity, 10u);
    co_return;
  });
}

TEST_F(MailListWire, OlderPagesCountFromTheCursor) {
  // A folder with gaps (every third UID), so that sequence numbers and UIDs differ.
  Mailbox box;
  for (std::uint32_t uid = 3; uid <= 600; uid += 3) box.flags[uid] = "";
  const auto uids = [](const model::MessagePage& p) {
    std::vector<std::uint32_t> out;
    for (const auto& m : p.messages) out.push_back(m.uid);
    return out;
  };
  const auto down = [](std::uint32_t hi, std::uint32_t lo) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t u = hi; u >= lo; u -= 3) out.push_back(u);
    return out;
  };
  struct Case {
    bool esearch;
    std::uint32_t before;
    Log wire;
    std::vector<std::uint32_t> page;
    bool more;
  } cases[] = {
      // 100 messages below UID 303: the page is sequence numbers 51 to 100.
      {true, 303, {"UID FETCH 303 position", "FETCH 51:100 headers"}, down(300, 153), true},
      {false, 303, {"UID FETCH 303 position", "FETCH 51:100 headers"}, down(300, 153), true},
      // A cursor that is no message any more: counted with ESEARCH, else the UIDs below searched for.
      {true,
       302,
       {"UID FETCH 302 position", "SEARCH RETURN (COUNT) UID 1:301", "FETCH 51:100 headers"},
       down(300, 153),
       true},
      {false,
       302,
       {"UID FETCH 302 position", "UID SEARCH UID 1:301",
        "UID FETCH " + imap::uid_set(down(300, 153)) + " headers"},
       down(300, 153),
       true},
      // Exactly 50 below, then none.
      {false, 153, {"UID FETCH 153 position", "FETCH 1:50 headers"}, down(150, 3), false},
      {false, 3, {"UID FETCH 3 position"}, {}, false},
      {true, 2, {"UID FETCH 2 position", "SEARCH RETURN (COUNT) UID 1:1"}, {}, false},
  };
  for (const auto& c : cases) {
    box.esearch = c.esearch;
    with_server(box, [&]() -> asio::awaitable<void> {
      auto p = co_await mail::load_older("wire", "Box", c.before);
      EXPECT_TRUE(p);
      EXPECT_EQ(fetches(box), c.wire) << c.esearch << " " << c.before;
      EXPECT_EQ(uids(*p), c.page) << c.esearch << " " << c.before;
      EXPECT_EQ(p->has_more, c.more) << c.esearch << " " << c.before;
      EXPECT_EQ(p->total, 200u);
      co_return;
    });
  }
}
