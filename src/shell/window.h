// The window "main" and its web view.
#pragma once

#include "app.h"
#include "error.h"
#include "model.h"

namespace window {

inline constexpr const char* DARK_BACKGROUND = "#110d0f";
inline constexpr const char* LIGHT_BACKGROUND = "#f4f1ef";

// Builds the window "main" (hidden, centred, 1360 x 860, at least 960 x 600) with its web view showing the
// interface's start page, on the given creation background. Main thread.
error::Result<void> create(const shell::AppHandle& app, bool dark);

// Sets window and view backgrounds from the effective look: dark for "dark", and for "system" when the
// desktop's theme is dark; light otherwise. Main thread.
void apply_effective_look(model::Theme theme);

// Remembers the window's size, position and maximized state (not its visibility) for the next start.
// Main thread.
void save_state();

}  // namespace window
