/*
 * Keeps the account list from "accounts.json" in the shared COPY, which is parsed again only when
 * store::check reports that the file changed. list hands out a copy with any missing colour filled
 * in, and get searches that copy. update holds LOCK across its read, its edit and save, so two
 * concurrent updates cannot overwrite each other's changes. save drops COPY.seen, so the next list
 * does not reuse the copy taken before the write.
 */
#include "store/accounts.h"

#include "records/text.h"
#include "store/store.h"

namespace accounts {

std::mutex LOCK;
Copy COPY;

std::string normalize_address(std::string_view text) {
  return text::lower(text::trim(text));
}

std::filesystem::path path() {
  return store::data_path("accounts.json");
}

std::vector<model::Account> list() {
  std::vector<model::Account> accounts;
  {
    std::lock_guard lock(COPY.mutex);
    std::string bytes;
    // A parse failure empties the copy and clears the stamp, so the next call reads the file again
    // instead of serving an empty list as Same.
    switch (store::check(path(), COPY.seen, bytes)) {
      case store::Check::Same:
        break;
      case store::Check::Changed:
        if (auto parsed = json::read<std::vector<model::Account>>(bytes)) {
          COPY.list = std::move(parsed).value();
        } else {
          store::report(path(), parsed.error());
          COPY.seen.reset();
          COPY.list.clear();
        }
        break;
      case store::Check::Missing:
        COPY.seen.reset();
        COPY.list.clear();
        break;
    }
    accounts = COPY.list;
  }
  // The colours are filled on the returned copy only, so the cached list keeps its empty colours;
  // an account at position 7 gets PALETTE[7 % 6], "#2563eb".
  for (std::size_t i = 0; i < accounts.size(); ++i)
    if (accounts[i].color.empty()) accounts[i].color = std::string(PALETTE[i % PALETTE.size()]);
  return accounts;
}

error::Result<model::Account> get(std::string_view id) {
  for (auto& account : list())
    if (account.id == id) return std::move(account);
  return error::MailError(error::Code::NoAccount);
}

error::Result<void> save(const std::vector<model::Account>& list) {
  auto written = store::write_json_keeping(path(), list);
  std::lock_guard lock(COPY.mutex);
  // The stamp is cleared even when the write failed, since the file may then differ from what was
  // last read.
  COPY.seen.reset();
  return written;
}

error::Result<model::Account> update(std::string_view id, const model::AccountUpdate& update) {
  std::lock_guard lock(LOCK);
  auto all = list();
  model::Account* account = nullptr;
  for (auto& a : all)
    if (a.id == id) {
      account = &a;
      break;
    }
  if (!account) return error::MailError(error::Code::NoAccount);

  if (update.name) {
    std::string name(text::trim(*update.name));
    account->name = name.empty() ? account->email : std::move(name);
  }
  if (update.signature) account->signature = *update.signature;
  if (update.color) account->color = *update.color;
  if (update.notify) account->notify = *update.notify;
  if (update.aliases) {
    std::vector<model::Identity> kept;
    for (const auto& alias : *update.aliases) {
      model::Identity normal{std::string(text::trim(alias.name)), normalize_address(alias.address)};
      if (valid_address(normal.address) && normal.address != account->email)
        kept.push_back(std::move(normal));
    }
    account->aliases = std::move(kept);
  }
  // `account` points into `all`, so its value is copied out first and returned only if the save
  // succeeds.
  model::Account changed = *account;
  if (auto saved = save(all); !saved) return std::move(saved).error();
  return changed;
}

model::Identity identity(const model::Account& account, std::string_view from) {
  const std::string key = normalize_address(from);
  for (const auto& alias : account.aliases)
    if (alias.address == key) return model::Identity{alias.name.empty() ? account.name : alias.name, key};
  return model::Identity{account.name, account.email};
}

bool valid_address(std::string_view text) {
  if (!text::valid_utf8(text)) return false;  // not UTF-8 at all: no text of the interface looks like this
  std::size_t ats = 0, before = 0, after = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = text::next_char(text, i);
    if (c == '@') {
      ++ats;
      continue;
    }
    if (text::white_space(c) || c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == '<' || c == '>') return false;
    (ats == 0 ? before : after) += 1;
  }
  // "a@b" passes; "@b" has nothing before the "@", and "a@b@c" has two.
  return ats == 1 && before > 0 && after > 0;
}

}  // namespace accounts
