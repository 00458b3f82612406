// The window "main" and its web view.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/error.h"
#include "records/model.h"
#include "shell/app.h"

namespace window {

inline constexpr const char* DARK_BACKGROUND = "#110d0f";
inline constexpr const char* LIGHT_BACKGROUND = "#f4f1ef";

// Creates the web view and starts loading the interface's start page before the window exists, so that the
// web process starts while the rest of the program does; create takes that view. Main thread, after the
// toolkit is initialised.
void start_view();

// Builds the window "main" (hidden, centred, 1360 x 860, at least 960 x 600) with its web view showing the
// interface's start page, on the given creation background. Main thread.
error::Result<void> create(const shell::AppHandle& app, bool dark);

// Shows the window (un-minimised, in front). Before the page's first load has finished the window waits for
// it (at most a few seconds), so it opens with the page drawn. Main thread.
void show();

// Remembers the geometry and hides the window; a show still waiting for the page's first load is dropped, so
// the window does not come back by itself. Main thread.
void hide();

// Sets window and view backgrounds from the effective look: dark for "dark", and for "system" when the
// desktop's theme is dark; light otherwise. Main thread.
void apply_effective_look(model::Theme theme);

// Remembers the window's size, position and maximized state (not its visibility) for the next start: the file
// is written away from the main thread (disk.h), and only when it would change. Main thread.
void save_state();

// The folder of the remembered geometry ("<user config dir>/com.quenlor.mail").
std::string state_dir();

// Removes, in `dir`, the temporary files that a write of the geometry cut short by a kill left behind: the
// store's "window-state.<32 hex>.tmp" and an older build's "window-state.json.XXXXXX", when last changed
// before `before` (a newer one may belong to a write under way). Returns how many went; never fails.
std::size_t remove_state_leftovers(const std::string& dir, std::chrono::system_clock::time_point before);

// The token the desktop handed over to raise the window with (xdg-activation on Wayland: a launcher's
// XDG_ACTIVATION_TOKEN, a notification server's ActivationToken, a tray host's ProvideXdgActivationToken),
// used by the next show that brings the window to the front. Main thread.
void use_activation_token(std::string token);

// The remembered geometry of the window "main", kept beside the program's configuration (window-state.json).
// A position is kept only where the platform reported one: Wayland tells none, and the one kept before stays.
struct Geometry {
  int x = 0, y = 0, width = 1360, height = 860;
  bool maximized = false;
  bool known = false;       // a size was remembered or reported
  bool positioned = false;  // a position was remembered or reported
};
Geometry geometry_from_text(std::string_view text);
std::string geometry_text(const Geometry& g);

// The payload of the event "file-drop": {"phase":…,"files":[…]}. For "drop" the dropped addresses' local
// files go through drafts::pick (regular files only, in order, recorded as chosen by the user); addresses
// that are not local files are left out. "enter" and "leave" carry no files.
std::string file_drop_payload(std::string_view phase, const std::vector<std::string>& uris = {});

}  // namespace window
