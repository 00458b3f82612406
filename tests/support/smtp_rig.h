// The rig's SMTP peer and Dovecot as the sending tests see them (QM_* variables of tests/peers/start), and
// the SMTP peer's spool: every accepted message as NAME.eml with its envelope in NAME.json. The sending
// account is the SMTP peer's second one (QM_SMTP_USER2), which only the rig's own Dovecot (QM_RIG_IMAP_*)
// knows: these tests stay on the rig when QM_IMAP_* name an outside server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <asio/strand.hpp>

#include "net/runtime.h"
#include "records/model.h"

namespace rig {

// Runs a task to its end on a strand of the runtime (one thread at a time, as the program's own tasks run).
template <class T>
T run_on_strand(asio::awaitable<T> task) {
  return net::block_on(asio::make_strand(net::runtime().get_executor()), std::move(task));
}

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool have_smtp() {
  return !env("QM_SMTP_TLS_PORT").empty() && !env("QM_RIG_IMAP_TLS_PORT").empty() &&
         !env("QM_SMTP_USER2").empty();
}

// The sending account: its login (the address) and password, on the SMTP peer and the rig's Dovecot alike.
inline std::string user() {
  return env("QM_SMTP_USER2");
}
inline std::string pass() {
  return env("QM_SMTP_PASS2");
}
// Another account of the rig, for mail delivered over LMTP.
inline std::string other_user() {
  return env("QM_RIG_USER3");
}

inline std::uint16_t port(const char* var) {
  return static_cast<std::uint16_t>(std::stoi(env(var)));
}

// The rig's Dovecot (implicit TLS) and the SMTP peer with the given security.
inline model::ServerSettings servers(model::Security smtp = model::Security::Tls) {
  model::ServerSettings s;
  s.imap_host = env("QM_RIG_IMAP_HOST");
  s.imap_port = port("QM_RIG_IMAP_TLS_PORT");
  s.imap_security = model::Security::Tls;
  s.smtp_host = env("QM_SMTP_HOST");
  s.smtp_port = port(smtp == model::Security::Tls ? "QM_SMTP_TLS_PORT" : "QM_SMTP_STARTTLS_PORT");
  s.smtp_security = smtp;
  return s;
}

// What the set-up screen sends for the rig's own login (the SMTP peer's user, whose mailbox is on the rig's
// Dovecot): name "Bob", sending over STARTTLS.
inline model::AccountInput account_input(std::string email = user(), std::string password = pass()) {
  model::AccountInput in;
  in.name = "Bob";
  in.email = std::move(email);
  in.password = std::move(password);
  in.server = servers(model::Security::Starttls);
  return in;
}

struct Spooled {
  nlohmann::json envelope;  // mail_from, rcpt_tos, login, port ("tls"/"starttls"), delivered, failed, size
  std::string data;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every spooled message whose bytes contain `needle`.
inline std::vector<Spooled> spooled(const std::string& needle) {
  std::vector<Spooled> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(env("QM_SMTP_SPOOL"), ec)) {
    if (e.path().extension() != ".json") continue;
    auto eml = e.path();
    eml.replace_extension(".eml");
    std::string data = slurp(eml);
    if (data.find(needle) == std::string::npos) continue;
    out.push_back({nlohmann::json::parse(slurp(e.path())), std::move(data)});
  }
  return out;
}

// Waits (up to 10 s) for a spooled message with `needle`.
inline std::optional<Spooled> wait_spooled(const std::string& needle) {
  for (int i = 0; i < 200; ++i) {
    auto found = spooled(needle);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace rig

#define QM_SKIP_WITHOUT_SMTP_RIG() \
  if (!rig::have_smtp()) GTEST_SKIP() << "no SMTP peer: source the env file of tests/peers/start"
