// An account's folders: the LIST with unseen counts, roles from special-use attributes or well-known names,
// the display order, the folder cache, and finding the folder of a role.

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "imap/fetched.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "records/text.h"
#include "store/accounts.h"
#include "store/cache.h"

namespace mail {

using model::SpecialUse;

namespace {

constexpr int kNoRole = 99;

int ordinal(const std::optional<SpecialUse>& role) {
  return role ? static_cast<int>(*role) : kNoRole;
}

bool has_attr(const std::vector<std::string>& attrs, std::string_view attr) {
  return std::find(attrs.begin(), attrs.end(), attr) != attrs.end();
}

bool selectable(const std::vector<std::string>& attrs) {
  return !has_attr(attrs, "\\noselect") && !has_attr(attrs, "\\nonexistent");
}

struct NameRole {
  std::string_view name;
  SpecialUse role;
};
constexpr std::array<NameRole, 18> kNames = {{
    {"drafts", SpecialUse::Drafts},
    {"entwürfe", SpecialUse::Drafts},
    {"sent", SpecialUse::Sent},
    {"gesendet", SpecialUse::Sent},
    {"sent items", SpecialUse::Sent},
    {"sent messages", SpecialUse::Sent},
    {"gesendete objekte", SpecialUse::Sent},
    {"archiv", SpecialUse::Archive},
    {"archive", SpecialUse::Archive},
    {"archives", SpecialUse::Archive},
    {"junk", SpecialUse::Junk},
    {"spam", SpecialUse::Junk},
    {"junk e-mail", SpecialUse::Junk},
    {"junk email", SpecialUse::Junk},
    {"trash", SpecialUse::Trash},
    {"papierkorb", SpecialUse::Trash},
    {"deleted items", SpecialUse::Trash},
    {"deleted messages", SpecialUse::Trash},
}};

}  // namespace

std::optional<SpecialUse> use_by_attr(std::string_view path, const std::vector<std::string>& attrs) {
  if (path == "INBOX") return SpecialUse::Inbox;
  for (const auto& a : attrs) {
    if (a == "\\sent") return SpecialUse::Sent;
    if (a == "\\junk") return SpecialUse::Junk;
    if (a == "\\trash") return SpecialUse::Trash;
    if (a == "\\archive") return SpecialUse::Archive;
    if (a == "\\drafts") return SpecialUse::Drafts;
  }
  return std::nullopt;
}

std::optional<SpecialUse> use_by_name(std::string_view name) {
  const std::string lower = text::lower(name);
  for (const auto& n : kNames)
    if (n.name == lower) return n.role;
  return std::nullopt;
}

model::Folder folder_of(const imap::Listed& listed) {
  model::Folder f;
  f.path = listed.name;
  f.delimiter = listed.delimiter;
  const auto cut = listed.delimiter.empty() ? std::string::npos : f.path.rfind(listed.delimiter);
  f.name = cut == std::string::npos ? f.path : f.path.substr(cut + listed.delimiter.size());
  f.special_use = use_by_attr(f.path, listed.attrs);
  f.unseen = listed.unseen.value_or(0);
  f.selectable = selectable(listed.attrs);
  return f;
}

void arrange(std::vector<model::Folder>& folders) {
  for (SpecialUse role :
       {SpecialUse::Sent, SpecialUse::Drafts, SpecialUse::Trash, SpecialUse::Junk, SpecialUse::Archive}) {
    const bool taken = std::any_of(folders.begin(), folders.end(),
                                   [&](const model::Folder& f) { return f.special_use == role; });
    if (taken) continue;
    model::Folder* best = nullptr;
    for (auto& f : folders) {
      if (!f.selectable || f.special_use || use_by_name(f.name) != role) continue;
      if (!best || f.path.size() < best->path.size()) best = &f;
    }
    if (best) best->special_use = role;
  }
  std::vector<std::pair<std::string, std::size_t>> keys;  // lower-cased path, listed position
  keys.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) keys.emplace_back(text::lower(folders[i].path), i);
  std::vector<std::size_t> order(folders.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int ra = ordinal(folders[a].special_use), rb = ordinal(folders[b].special_use);
    if (ra != rb) return ra < rb;
    return keys[a].first < keys[b].first;  // std::string compares bytes as unsigned
  });
  std::vector<model::Folder> sorted;
  sorted.reserve(folders.size());
  for (std::size_t i : order) sorted.push_back(std::move(folders[i]));
  folders = std::move(sorted);
}

asio::awaitable<error::Result<std::vector<imap::Listed>>> list_mailboxes(imap::Conn& conn) {
  // The mailbox selected on this connection is counted after a NOOP has brought the session's view of it up
  // to date (some servers answer STATUS and the LIST's STATUS from the session's old view): with ESEARCH a
  // SEARCH that returns only the count, else STATUS. Never a plain SEARCH UNSEEN, whose answer lists every
  // unread message (600 KB at 100,000 unread). Where the LIST counts every folder itself, a connection with
  // nothing selected selects the inbox in the LIST's burst, for the list that a start shows next; the server
  // counted before that.
  const std::optional<imap::Selected> open = conn.selected();
  error::Result<std::vector<imap::Listed>> listed = std::vector<imap::Listed>{};
  if (conn.has_cap("LIST-STATUS")) {
    auto both = co_await conn.list_then_select("INBOX");
    listed = std::move(both);
  } else {
    auto alone = co_await conn.list();
    listed = std::move(alone);
  }
  if (!listed) co_return std::move(listed).error();
  auto is_open = [&](const imap::Listed& entry) {
    if (!open) return false;
    if (entry.name == "INBOX") return text::lower(open->name) == "inbox";
    return entry.name == open->name;
  };
  bool recount = false;
  for (auto& entry : *listed) {
    if (!is_open(entry) || !selectable(entry.attrs)) continue;
    entry.unseen.reset();
    auto fresh = co_await conn.noop();
    if (fresh && (conn.has_cap("ESEARCH") || conn.has_cap("IMAP4REV2"))) {
      auto n = co_await conn.count("UNSEEN");
      if (n) entry.unseen = *n;
      recount = !n;
    } else if (fresh) {
      recount = true;  // by STATUS below
    }
    if (conn.busy() || conn.closed()) co_return error::MailError(error::Code::Unreachable, "connection lost");
    break;
  }
  for (auto& entry : *listed) {
    if (entry.unseen || (is_open(entry) && !recount) || !selectable(entry.attrs)) continue;
    imap::Cmd cmd("STATUS ");
    cmd.mailbox(entry.name).text(" (UNSEEN)");
    auto outcome = co_await conn.run(std::move(cmd));
    if (auto* done = std::get_if<imap::Done>(&outcome)) {
      for (const auto& r : done->responses) {
        const auto* data = r.as<imap::parse::Data>();
        if (!data || data->name != "STATUS" || data->vals.size() < 2) continue;
        if (auto n = imap::status_unseen(data->vals[1])) {
          entry.unseen = n;
          break;
        }
      }
    } else if (conn.busy() || conn.closed()) {
      co_return error::MailError(error::Code::Unreachable, "connection lost");
    }
  }
  co_return std::move(*listed);
}

asio::awaitable<error::Result<std::vector<model::Folder>>> folders(std::string account_id) {
  auto r = co_await read_only<std::vector<imap::Listed>>(
      account_id, [](imap::Conn& conn) { return list_mailboxes(conn); });
  if (!r) co_return std::move(r).error();
  std::vector<imap::Listed> listed = std::move(*r);  // the connection is free again: the rest needs no server
  std::vector<model::Folder> out;
  out.reserve(listed.size());
  for (const auto& l : listed) out.push_back(folder_of(l));
  arrange(out);
  cache::save_folders(account_id, out);
  co_return out;
}

asio::awaitable<error::Result<std::optional<std::string>>> special_folder(std::string account_id,
                                                                          SpecialUse role) {
  auto first_with = [role](const std::vector<model::Folder>& list) -> std::optional<std::string> {
    for (const auto& f : list)
      if (f.special_use == role) return f.path;
    return std::nullopt;
  };
  if (auto cached = first_with(cache::load_folders(account_id))) co_return cached;
  auto fresh = co_await folders(std::move(account_id));
  if (!fresh) co_return std::move(fresh).error();
  co_return first_with(*fresh);
}

asio::awaitable<error::Result<std::vector<model::Folder>>> list_folders(std::string account_id,
                                                                        std::optional<bool> cached_only) {
  if (cached_only.value_or(false)) co_return cache::load_folders(account_id);
  co_return co_await folders(std::move(account_id));
}

}  // namespace mail
