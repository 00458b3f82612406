// The configured mail accounts in "accounts.json" (a JSON array of model::Account, in list order), the sender
// identity a draft's From address stands for, and the check of a mail address. Passwords live in the secret
// store (secrets.h), never in a file.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/error.h"
#include "records/model.h"
#include "store/store.h"

namespace accounts {

// Serialises the read-modify-write cycles of the account list (update, add, remove). Guards no data;
// short-held, never across a wait. list, get and save never take it.
extern std::mutex LOCK;

// Colours handed out by position to accounts without a colour of their own.
inline constexpr std::array<std::string_view, 6> PALETTE = {"#e0195a", "#2563eb", "#8b5cf6",
                                                            "#138a52", "#d97706", "#0891b2"};

// The account list as last read from "accounts.json", used again while the file stays the same (see
// store::check); a save drops it. Guards its own fields only; held for one look at the file.
struct Copy {
  std::mutex mutex;
  std::optional<store::Seen> seen;
  std::vector<model::Account> list;
};
extern Copy COPY;

// "accounts.json" under the data root.
std::filesystem::path path();

// The stored accounts (empty when the file is missing, unreadable or unparsable), an empty colour filled with
// the palette colour of the account's position (modulo 6). Writes nothing.
std::vector<model::Account> list();

// A copy of the account with this id (byte for byte), or "noAccount" without detail.
error::Result<model::Account> get(std::string_view id);

// Writes the whole list; "storage" with the I/O error's text on failure. An existing "accounts.json" that
// cannot be read or parsed is first kept beside it under a new name (see store::write_json_keeping), so that
// no account is lost to a broken file; when it cannot be kept, nothing is written and the result is
// "storage".
error::Result<void> save(const std::vector<model::Account>& list);

// Changes name (trimmed; blank gives the address), colour, signature and notification switch as given, and
// replaces the aliases with the acceptable ones (name trimmed, address trimmed and lower-cased, valid and not
// the account's own address). Saves the whole list under LOCK. "noAccount" (nothing written) or "storage".
error::Result<model::Account> update(std::string_view id, const model::AccountUpdate& update);

// The sender identity of a draft's From text: the first alias whose address equals the trimmed, lower-cased
// text (its name, or the account's name when empty), else the account's own name and address.
model::Identity identity(const model::Account& account, std::string_view from);

// Exactly one "@" with something on both sides, and no white space, control character, "<" or ">".
bool valid_address(std::string_view text);

// text::lower(text::trim(text)): the form in which mail addresses serve as keys.
std::string normalize_address(std::string_view text);

}  // namespace accounts
