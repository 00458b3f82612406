// The start screen: what the mail screen last showed of the last used account's inbox — the sidebar's
// labels and the rows at the top of the list, never a message body — kept as data in
// "cache/start-screen.json" (mode 0600 like every store file), so that the next start can draw it before the
// interface's script runs. Only texts, flags and a few numbers are kept; the markup is built from them where
// the page is served, with every text escaped there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/error.h"
#include "records/json.h"

namespace start_screen {

// A folder entry of the sidebar as shown: its label and its unread count as displayed ("" for none).
struct Folder {
  std::string label;
  std::string count;
  bool active = false;  // the folder shown
  bool accent = false;  // the inbox's count badge
  std::uint32_t indent = 0;

  bool operator==(const Folder&) const = default;
};

// A row of the message list as shown.
struct Row {
  std::string id;     // the conversation's id, as the live list's row carries it
  std::string names;  // sender (or recipient) names
  std::string subject;
  std::string date;       // as displayed
  std::string count;      // messages in the conversation, "" for one
  std::string initials;   // of the avatar
  std::uint32_t hue = 0;  // of the avatar, 0 to 360
  bool unread = false;
  bool flagged = false;
  bool attachment = false;

  bool operator==(const Row&) const = default;
};

struct Screen {
  std::string account;          // the id of the account whose inbox is shown
  std::string theme;            // the effective theme it was drawn in: "light" or "dark"
  std::string theme_setting;    // the theme setting then: "system", "light" or "dark"
  std::string lang;             // the document's language, "de" or "en"
  std::uint32_t sidebar = 244;  // column widths in CSS pixels
  std::uint32_t list = 400;
  std::string compose;  // the compose button's text
  std::string account_name;
  std::string account_email;
  std::string title;     // the list's heading
  std::string subtitle;  // the message count under it
  std::string search;    // the search field's placeholder
  std::string empty;     // the reader's text while nothing is open
  std::vector<Folder> folders;
  std::vector<Row> rows;

  bool operator==(const Screen&) const = default;
};

// Limits of what is kept: longer texts, more entries or values out of range are refused as a whole.
inline constexpr std::size_t MAX_TEXT = 512;
inline constexpr std::size_t MAX_FOLDERS = 64;
inline constexpr std::size_t MAX_ROWS = 60;

// "<data root>/cache/start-screen.json".
std::filesystem::path path();

// Reads a screen from JSON text and checks every field against the limits; the error's detail says why not.
error::Result<Screen> parse(std::string_view text);

// Keeps the screen given as JSON text (parsed and checked as above) unless the same screen is kept already,
// or its account is not in the account list (accounts.json): a screen reported while its account was being
// removed is refused (code "noAccount"). Not flushed to the disk: it is a cache.
error::Result<void> save(std::string_view text);

// The kept screen, or nothing (none kept, unreadable, or outside the limits).
std::optional<Screen> load();

// Removes the kept screen (its account is gone: its rows are kept no longer). Saves and removals take turns:
// a save under way when this is called is removed once written, and one that starts later finds the account
// gone from the list when the removal of the account wrote the list before calling this.
void forget();

}  // namespace start_screen

JSON_CODEC(start_screen::Folder)
JSON_CODEC(start_screen::Row)
JSON_CODEC(start_screen::Screen)
