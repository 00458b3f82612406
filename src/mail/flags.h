// Flags and deletion, group by group of one account's folder.
//
//   std::vector<model::MessageRef> refs(1, ref);                 // g++ 12: no braced list inside co_await
//   co_await mail::set_flag(std::move(refs), "\\Flagged", true);
//   co_await mail::delete_ref(draft.server_ref);                  // never fails
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "records/error.h"
#include "records/model.h"

namespace mail {

// The messages of one folder of one account, the unit of a flag change or a bulk action.
struct Group {
  std::string account_id;
  std::string folder;
  std::vector<std::uint32_t> uids;  // in input order, repeats kept

  bool operator==(const Group&) const = default;
};
// One group per (account, folder) in order of first appearance (exact byte comparison).
std::vector<Group> group(const std::vector<model::MessageRef>& refs);

// Sets (value true) or clears one flag ("\\Seen", "\\Flagged", "\\Answered") group by group, each with its
// own session; a group's folder cache is patched once its STORE succeeded. The first failing group's error
// ends the call (earlier groups stay changed). No references: no session, success.
asio::awaitable<error::Result<void>> set_flag(std::vector<model::MessageRef> refs, std::string flag,
                                              bool value);

// Deletes the message for good (\Deleted and expunged) and, when that worked, forgets it in the folder cache.
// Nothing without a reference; every failure is dropped.
asio::awaitable<void> delete_ref(std::optional<model::MessageRef> ref);

}  // namespace mail
