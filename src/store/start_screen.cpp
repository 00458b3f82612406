/*
 * Maps the start-screen records (Folder, Row, Screen) to JSON tables, checks a screen against the
 * header's limits, and keeps it in the cache. save parses and checks the text first, then takes a
 * process-wide lock, confirms the account is still in the account list, and writes only when the
 * screen differs from the kept one. load reads the file and treats any screen that breaks a limit
 * as absent. forget takes the same lock as save, so a removal and a write never overlap.
 */
#include "store/start_screen.h"

#include <algorithm>
#include <mutex>

#include "store/accounts.h"
#include "store/store.h"

using json::field;
using Presence = json::Presence;

namespace {
// Fields tagged Def are the ones the table lets be defaulted; label, id, names, subject, account,
// theme and themeSetting carry no such tag.
constexpr Presence Def = Presence::Defaulted;
}  // namespace

template <>
struct json::Table<start_screen::Folder> {
  static constexpr std::string_view name = "StartFolder";
  static constexpr auto fields = std::tuple{
      field("label", &start_screen::Folder::label),
      field("count", &start_screen::Folder::count, Def),
      field("active", &start_screen::Folder::active, Def),
      field("accent", &start_screen::Folder::accent, Def),
      field("indent", &start_screen::Folder::indent, Def),
  };
};
JSON_RECORD_CODEC(start_screen::Folder)

template <>
struct json::Table<start_screen::Row> {
  static constexpr std::string_view name = "StartRow";
  static constexpr auto fields = std::tuple{
      field("id", &start_screen::Row::id),
      field("names", &start_screen::Row::names),
      field("subject", &start_screen::Row::subject),
      field("date", &start_screen::Row::date, Def),
      field("count", &start_screen::Row::count, Def),
      field("initials", &start_screen::Row::initials, Def),
      field("hue", &start_screen::Row::hue, Def),
      field("unread", &start_screen::Row::unread, Def),
      field("flagged", &start_screen::Row::flagged, Def),
      field("attachment", &start_screen::Row::attachment, Def),
  };
};
JSON_RECORD_CODEC(start_screen::Row)

template <>
struct json::Table<start_screen::Screen> {
  static constexpr std::string_view name = "StartScreen";
  // The JSON keys are the camelCase names given here, so theme_setting is read and written as
  // "themeSetting".
  static constexpr auto fields = std::tuple{
      field("account", &start_screen::Screen::account),
      field("theme", &start_screen::Screen::theme),
      field("themeSetting", &start_screen::Screen::theme_setting),
      field("lang", &start_screen::Screen::lang, Def),
      field("sidebar", &start_screen::Screen::sidebar, Def),
      field("list", &start_screen::Screen::list, Def),
      field("compose", &start_screen::Screen::compose, Def),
      field("accountName", &start_screen::Screen::account_name, Def),
      field("accountEmail", &start_screen::Screen::account_email, Def),
      field("title", &start_screen::Screen::title, Def),
      field("subtitle", &start_screen::Screen::subtitle, Def),
      field("search", &start_screen::Screen::search, Def),
      field("empty", &start_screen::Screen::empty, Def),
      field("folders", &start_screen::Screen::folders, Def),
      field("rows", &start_screen::Screen::rows, Def),
  };
};
JSON_RECORD_CODEC(start_screen::Screen)

namespace start_screen {

namespace {

// A single mutex for the process, made on first use; save and forget hold it, while load takes
// none.
std::mutex& turns() {
  static std::mutex m;
  return m;
}

// Counts bytes, not characters: 200 letters of three UTF-8 bytes each are 600 bytes and fail the
// 512 limit.
bool fits(std::string_view text) {
  return text.size() <= MAX_TEXT;
}

// Why the screen is not kept, or "" when it may be.
std::string refusal(const Screen& s) {
  // The checks run in order and the first failure names the reason, so an empty account with theme
  // "blue" reports "no account".
  if (s.account.empty() || !fits(s.account)) return "no account";
  if (s.theme != "light" && s.theme != "dark") return "unknown theme";
  if (s.theme_setting != "system" && s.theme_setting != "light" && s.theme_setting != "dark")
    return "unknown theme setting";
  if (s.lang != "de" && s.lang != "en") return "unknown language";
  // Both widths must lie in 100 to 2000 inclusive; the defaults 244 and 400 pass.
  if (s.sidebar < 100 || s.sidebar > 2000 || s.list < 100 || s.list > 2000)
    return "column width out of range";
  for (std::string_view t :
       {std::string_view(s.theme), std::string_view(s.compose), std::string_view(s.account_name),
        std::string_view(s.account_email), std::string_view(s.title), std::string_view(s.subtitle),
        std::string_view(s.search), std::string_view(s.empty)})
    if (!fits(t)) return "text too long";
  if (s.folders.size() > MAX_FOLDERS) return "too many folders";
  for (const auto& f : s.folders)
    if (!fits(f.label) || !fits(f.count) || f.indent > 16) return "folder out of range";
  if (s.rows.size() > MAX_ROWS) return "too many rows";
  for (const auto& r : s.rows)
    if (r.id.empty() || !fits(r.id) || !fits(r.names) || !fits(r.subject) || !fits(r.date) ||
        !fits(r.count) || !fits(r.initials) || r.hue > 360)
      return "row out of range";
  return {};
}

}  // namespace

std::filesystem::path path() {
  return store::data_path("cache", "start-screen.json");
}

error::Result<Screen> parse(std::string_view text) {
  auto read = json::read<Screen>(text);
  // A JSON error and a limit failure both become code Storage; only the detail text tells them
  // apart.
  if (!read) return error::MailError(error::Code::Storage, read.error());
  if (auto why = refusal(*read); !why.empty()) return error::MailError(error::Code::Storage, why);
  return std::move(read).value();
}

error::Result<void> save(std::string_view text) {
  auto screen = parse(text);
  if (!screen) return std::move(screen).error();
  // The lock is taken only after parsing, so a bad text fails without waiting on a removal.
  std::lock_guard lock(turns());
  const auto accounts = accounts::list();
  if (std::none_of(accounts.begin(), accounts.end(),
                   [&](const model::Account& a) { return a.id == screen->account; }))
    return error::MailError(error::Code::NoAccount, "the account of the start screen is gone");
  // An equal kept screen skips the write; the reading may still report an unparsable file on
  // standard error.
  if (auto kept = load(); kept && *kept == *screen) return {};
  return store::write_json(path(), *screen, store::Sync::None);
}

std::optional<Screen> load() {
  auto kept = store::read_json<Screen>(path());
  // A screen that parses but breaks a limit counts as absent, the same as no file.
  if (!kept || !refusal(*kept).empty()) return std::nullopt;
  return kept;
}

void forget() {
  std::lock_guard lock(turns());
  std::error_code ignored;
  // The error is dropped: a missing file or a failed removal goes unreported.
  std::filesystem::remove(path(), ignored);
}

}  // namespace start_screen
