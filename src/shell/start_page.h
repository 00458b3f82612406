// The start page as served: the interface's index.html, and in it, when one is kept and still fits, the start
// screen (see store/start_screen.h) drawn as plain markup that WebKit paints while it parses the document,
// before the interface's script has run. The script takes it over (ui/src/lib/startScreen.ts).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/model.h"
#include "store/start_screen.h"

namespace start_page {

// The id of the start screen's element in the document.
inline constexpr std::string_view ELEMENT_ID = "qm-start";

// Whether a kept screen may be shown now: its account is still one of `accounts`, and it was drawn with the
// theme setting stored now and in the look that setting gives now (`dark_now`).
bool usable(const start_screen::Screen& screen, const std::vector<model::Account>& accounts,
            model::Theme stored_theme, bool dark_now);

// Whether the screen's account is one of `accounts`.
bool account_known(const start_screen::Screen& screen, const std::vector<model::Account>& accounts);

// `page` with the screen drawn into it: its markup right after the opening <body> tag and the theme on the
// root element. Every text of the screen is escaped here. A page without a <body> tag is returned as it is.
std::string with_screen(std::string_view page, const start_screen::Screen& screen);

// `page` with its one style sheet link replaced by the sheet itself in a <style> element, so that the first
// drawing waits for no further request. `sheet` gives a sheet's text by its path. The page stays as it is
// when it links no sheet, the sheet cannot be had, or its text could end the element early.
std::string with_inline_style(std::string_view page,
                              const std::function<std::optional<std::string>(std::string_view path)>& sheet);

// `sheet` with every font it loads from a path ("url(/….woff2)") carried inside it as a data address, so that
// text waits for no request of the page before it can be drawn. `file` gives a file's bytes by its path; a
// font it cannot give keeps its path.
std::string with_inline_fonts(std::string_view sheet,
                              const std::function<std::optional<std::string>(std::string_view path)>& file);

// Text escaped for HTML content and quoted attribute values (& < > ' " as entities, a NUL as U+FFFD).
std::string escape(std::string_view text);

}  // namespace start_page
