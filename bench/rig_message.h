// One large message on the rig's IMAP server for a benchmark: pseudo-random contents in base64 lines, the
// message appended once per program to a fresh folder of the rig's account, and the bytes that have crossed
// the account's connection.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mail/session.h"
#include "net/runtime.h"

#include "data_root.h"
#include "rig_account.h"
#include "test_bytes.h"

namespace benchroot {

// The same n bytes in every run, which no compression shrinks; base64 in lines of 76 characters.
using test_bytes::base64_lines;
using test_bytes::noise;

// The bytes that crossed the account's connection so far, both ways (the IMAP stream, after TLS).
inline std::uint64_t crossed(const std::string& account) {
  return net::block_on([](std::string id) -> asio::awaitable<std::uint64_t> {
    auto held = co_await mail::session(id);
    co_return held ? held->conn().transferred() : 0;
  }(account));
}

struct RigMessage {
  bool ready = false;
  std::string error;  // why it is not ready
  std::string account = "bench";
  std::string folder;
  std::uint32_t uid = 0;
  std::size_t size = 0;  // the message's
};

// A data root, the rig's account, and the message appended to a new folder "<prefix>-<process id>".
inline RigMessage append_to_rig(const std::string& prefix, std::string message) {
  RigMessage out;
  const char* host = std::getenv("QM_IMAP_HOST");
  if (!host || !*host) {
    out.error = "no IMAP server: source the env file of tests/peers/start";
    return out;
  }
  if (!make()) {
    out.error = "no temporary directory";
    return out;
  }
  if (!use_rig_account(out.account)) {
    out.error = "accounts.json not written";
    return out;
  }
  out.folder = prefix + "-" + std::to_string(::getpid());
  out.size = message.size();
  auto added =
      net::block_on([](const RigMessage& r, std::string m) -> asio::awaitable<error::Result<std::uint32_t>> {
        auto held = co_await mail::session(r.account);
        if (!held) co_return std::move(held).error();
        imap::Cmd create("CREATE ");
        create.mailbox(r.folder);
        (void)co_await held->conn().run(std::move(create));
        auto uid = co_await held->conn().append(r.folder, "", std::move(m));
        if (!uid) co_return std::move(uid).error();
        co_return uid->value_or(0);
      }(out, std::move(message)));
  if (!added || *added == 0) {
    out.error = added ? "no APPENDUID" : added.error().text();
    return out;
  }
  out.uid = *added;
  out.ready = true;
  return out;
}

}  // namespace benchroot
