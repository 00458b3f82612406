// How a server shares one session's changes with its other sessions, found out by trying: no capability names
// it. Tests that watch the client under test from a second session ask these first. Each is asked once per
// server and process.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "peers.h"

namespace peers {

namespace detail {
// A mailbox with one message, selected on `a`; `b` logged in too. Runs `probe(a, b, mailbox)`.
template <class Probe>
bool ask_once(const ImapServer& server, const char* what, Probe probe) {
  static std::map<std::pair<std::string, int>, bool> known;
  const auto key = std::make_pair(std::string(what), static_cast<int>(server.tls_port));
  if (auto it = known.find(key); it != known.end()) return it->second;
  TempMailbox box(server, "probe");
  auto a = ImapClient::login(server);
  auto b = ImapClient::login(server);
  a.append(box.name(), message("probe"));
  a.select(box.name());
  b.check("SELECT " + ImapClient::quote(box.name()));
  const bool answer = probe(a, b, box.name());
  a.logout();
  b.logout();
  known[key] = answer;
  return answer;
}
}  // namespace detail

// Whether a flag one session stores shows to a session that selects the mailbox afterwards while the first
// still has it selected. Some servers write a session's flag changes only when it leaves the mailbox (or asks
// for a STATUS, or logs out).
inline bool flags_shown_at_once(const ImapServer& server) {
  return detail::ask_once(server, "flags", [](ImapClient& a, ImapClient& b, const std::string& box) {
    a.check("UID STORE 1:* +FLAGS.SILENT (\\Flagged)");
    return !b.search(box, "FLAGGED").empty();
  });
}

// Whether a session that has the mailbox selected learns by NOOP of every message another session appends
// (and so in IDLE too), each at once. Some servers tell a session of other sessions' changes only when it
// selects the mailbox again, or only when the folder's modification time moved on by a whole second: asked
// three times in a row, quickly, that shows.
inline bool selected_session_sees_new_mail(const ImapServer& server) {
  return detail::ask_once(server, "new mail", [](ImapClient& a, ImapClient& b, const std::string& box) {
    for (int round = 0; round < 3; ++round) {
      a.append(box, message("probe " + std::to_string(round)));
      bool told = false;
      for (const auto& line : b.check("NOOP").untagged)
        told = told || line.find("EXISTS") != std::string::npos;
      if (!told) return false;
    }
    return true;
  });
}

}  // namespace peers
