/*
 * Builds the served start page. The interface's page gets its one style sheet inlined, with that
 * sheet's .woff2 fonts turned into base64 data addresses. A kept start screen can then be drawn
 * into the page as plain markup. usable and account_known decide whether a kept screen still fits
 * the accounts and the theme. with_screen puts a data-theme attribute into the <html> tag and the
 * screen's markup right after the <body> tag. Every text taken from the screen passes through
 * escape, which wraps g_markup_escape_text. The page is scanned only by plain substring searches,
 * never parsed.
 */
#include "shell/start_page.h"
#include "records/text.h"

#include <glib.h>

#include <algorithm>

namespace start_page {

namespace {

// The start screen's own rules: the layout and sizes of the mail screen's columns, header, search field and
// rows, drawn with the style sheet's design tokens, so that the interface's first drawing of the same screen
// lands on the same places. A page narrower than the interface's folding width (a smaller window, or larger
// text, which zooms the page) draws it as the interface does there: without the sidebar, the list giving
// width to the reader down to its least, and below the width of two panes the list alone.
constexpr std::string_view kStyle = R"CSS(<style>
#qm-start{position:fixed;inset:0;z-index:40;display:flex;padding:10px;background:var(--paper);color:var(--ink-soft);font:14px/1.5 var(--font-sans);-webkit-font-smoothing:antialiased;overflow:hidden;cursor:default;user-select:none}
#qm-start *{box-sizing:border-box;margin:0;padding:0}
#qm-start .qs-side{display:flex;flex-direction:column;gap:16px;padding:8px 0;flex-shrink:0;height:100%}
#qm-start .qs-brand{display:flex;align-items:center;gap:8px;height:28px;margin:4px 12px 6px;color:var(--ink)}
#qm-start .qs-mark{width:28px;height:28px;border-radius:9px;background:var(--cherry);opacity:.85}
#qm-start .qs-word{font:700 18px/28px var(--font-display);letter-spacing:-.04em}
#qm-start .qs-word span{color:var(--cherry)}
#qm-start .qs-tag{border-radius:9999px;background:var(--cherry-tint);color:var(--cherry);padding:1px 8px;font:500 12px/1.4 var(--font-sans)}
#qm-start .qs-compose{display:flex;align-items:center;justify-content:center;height:36px;border-radius:9999px;background:var(--cherry);color:var(--on-cherry);font-size:13px;line-height:1.45;font-weight:500;box-shadow:0 10px 24px -12px #e0195a99;white-space:nowrap}
#qm-start nav{display:flex;flex-direction:column;gap:2px;flex:1;min-height:0;overflow:hidden}
#qm-start .qs-f{display:flex;align-items:center;gap:12px;height:40px;flex-shrink:0;border-radius:12px;padding-right:12px;color:var(--ink-soft)}
#qm-start .qs-f.qs-on{background:var(--tile);font-weight:500;color:var(--ink);box-shadow:var(--shadow-tile-v)}
#qm-start .qs-ic{width:18px;height:18px;flex-shrink:0}
#qm-start .qs-fl{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#qm-start .qs-n{border-radius:9999px;padding:0 8px;font-size:12px;line-height:1.4;font-weight:500;color:var(--muted);font-variant-numeric:tabular-nums}
#qm-start .qs-n.qs-acc{background:var(--cherry-tint);color:var(--cherry)}
#qm-start .qs-acct{display:flex;align-items:center;gap:10px;padding:8px;border-radius:16px}
#qm-start .qs-badge{width:32px;height:32px;border-radius:9999px;background:var(--sand);flex-shrink:0}
#qm-start .qs-who{min-width:0;flex:1}
#qm-start .qs-who b,#qm-start .qs-who span{display:block;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#qm-start .qs-who b{font-size:13px;line-height:1.45;font-weight:500;color:var(--ink)}
#qm-start .qs-who span{font-size:12px;line-height:1.4;color:var(--muted)}
#qm-start .qs-gap{width:10px;flex-shrink:0}
#qm-start .qs-list{display:flex;flex-direction:column;flex-shrink:0;height:100%;border-radius:22px;background:var(--tile);box-shadow:var(--shadow-tile-v)}
#qm-start .qs-head{display:flex;align-items:center;height:64px;flex-shrink:0;padding:0 20px}
#qm-start .qs-head div{min-width:0;flex:1}
#qm-start .qs-head h2{font:700 16px/1.5 var(--font-display);letter-spacing:-.025em;color:var(--ink);overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#qm-start .qs-head p{font-size:12px;line-height:1.4;color:var(--muted);font-variant-numeric:tabular-nums}
#qm-start .qs-search{margin:0 12px 8px;height:40px;border-radius:9999px;background:var(--sand);padding-left:40px;display:flex;align-items:center;color:var(--muted);opacity:.7;white-space:pre;overflow:hidden}
#qm-start .qs-rows{flex:1;min-height:0;overflow:hidden;padding:0 8px 8px}
#qm-start .qs-r{display:flex;gap:12px;border-radius:16px;padding:10px 12px 10px 10px;color:inherit;text-decoration:none;outline:none}
#qm-start .qs-av{display:inline-flex;align-items:center;justify-content:center;flex-shrink:0;width:36px;height:36px;border-radius:9999px;font-size:12.96px;font-weight:500;background:light-dark(oklch(.93 .045 var(--h)),oklch(.33 .06 var(--h)));color:light-dark(oklch(.4 .11 var(--h)),oklch(.87 .07 var(--h)))}
#qm-start .qs-c{min-width:0;flex:1}
#qm-start .qs-l1,#qm-start .qs-l2{display:flex;align-items:center;gap:6px}
#qm-start .qs-nm{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#qm-start .qs-u .qs-nm{font-weight:700;color:var(--ink)}
#qm-start .qs-cnt{border-radius:9999px;background:var(--sand);padding:0 6px;font-size:10.5px;color:var(--muted);font-variant-numeric:tabular-nums}
#qm-start .qs-clip{font-size:12px;color:var(--muted)}
#qm-start time{flex-shrink:0;font-size:12px;line-height:1.4;color:var(--muted);font-variant-numeric:tabular-nums}
#qm-start .qs-u time{color:var(--cherry)}
#qm-start .qs-sj{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;font-size:13px;line-height:1.45;color:var(--muted)}
#qm-start .qs-u .qs-sj{color:var(--ink)}
#qm-start .qs-dot{width:8px;height:8px;flex-shrink:0;border-radius:9999px;background:var(--cherry)}
#qm-start .qs-star{width:19px;height:19px;flex-shrink:0;font-size:14px;line-height:19px;text-align:center;color:var(--cherry)}
#qm-start .qs-logo{width:72px;height:72px}
#qm-start .qs-read{display:flex;flex:1;min-width:0;height:100%;flex-direction:column;align-items:center;justify-content:center;gap:16px;font-size:13px;line-height:1.45;color:var(--muted)}
@media (max-width:959.98px){#qm-start .qs-side,#qm-start .qs-side+.qs-gap{display:none}#qm-start .qs-list{flex-shrink:1;min-width:300px}#qm-start .qs-read{flex:1 0 480px}}
@media (max-width:809.98px){#qm-start .qs-list{flex:1;width:auto!important}#qm-start .qs-list+.qs-gap,#qm-start .qs-read{display:none}}
</style>)CSS";

// A fragment of the page address: every byte but letters and digits as %XX.
std::string fragment_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is encoded on its own, multibyte UTF-8 included, so the result is pure ASCII. For
  // example, "a-1" becomes "a%2D1".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Reading the byte as unsigned char keeps c >> 4 and c & 15 within 0–15, the high and low
      // hex digits.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void folder_markup(std::string& out, const start_screen::Folder& f) {
  out += f.active ? "<div class=\"qs-f qs-on\"" : "<div class=\"qs-f\"";
  // The indent is capped at 16, so the padding runs from 14px (indent 0) to 14 + 14 * 16 = 238px.
  // An indent of 2 gives 42px.
  out += " style=\"padding-left:" + std::to_string(14 + 14 * std::min<std::uint32_t>(f.indent, 16)) + "px\">";
  out += "<span class=\"qs-ic\"></span><span class=\"qs-fl\">" + escape(f.label) + "</span>";
  if (!f.count.empty())
    out += std::string(f.accent ? "<span class=\"qs-n qs-acc\">" : "<span class=\"qs-n\">") +
           escape(f.count) + "</span>";
  out += "</div>";
}

// A row is a link to "#open=<id>": a click on it before the script runs is remembered by the address, and the
// script opens that conversation once it has taken the screen over.
void row_markup(std::string& out, const start_screen::Row& r) {
  out += r.unread ? "<a class=\"qs-r qs-u\"" : "<a class=\"qs-r\"";
  // The id is written twice: percent-encoded in the href, so the fragment holds only letters,
  // digits and %XX, and HTML-escaped in data-id, so the script reads it as stored.
  out += " href=\"#open=" + fragment_part(r.id) + "\" data-id=\"" + escape(r.id) + "\">";
  // The hue is capped at 360 before it becomes the --h variable that the avatar's oklch colours
  // read. A hue of 500 is drawn as 360.
  out += "<span class=\"qs-av\" style=\"--h:" + std::to_string(std::min<std::uint32_t>(r.hue, 360)) + "\">" +
         escape(r.initials) + "</span>";
  out += "<span class=\"qs-c\"><span class=\"qs-l1\"><span class=\"qs-nm\">" + escape(r.names) + "</span>";
  if (!r.count.empty()) out += "<span class=\"qs-cnt\">" + escape(r.count) + "</span>";
  // The attachment mark is a numeric character reference, which keeps the generated markup ASCII.
  if (r.attachment) out += "<span class=\"qs-clip\">&#128206;</span>";
  out += "<time>" + escape(r.date) + "</time></span>";
  out += "<span class=\"qs-l2\"><span class=\"qs-sj\">" + escape(r.subject) + "</span>";
  if (r.unread) out += "<span class=\"qs-dot\"></span>";
  // The live row keeps room for its flag button also when the message is not flagged.
  out += r.flagged ? "<span class=\"qs-star\">&#9733;</span>" : "<span class=\"qs-star\"></span>";
  out += "</span></span></a>";
}

std::string screen_markup(const start_screen::Screen& s) {
  std::string out;
  // The reserve is an estimate only: 4096 bytes for the style and frame plus about 600 per row.
  // The string still grows past it when needed.
  out.reserve(4096 + 600 * s.rows.size());
  // The style element comes before the screen's element, so the rules are already known when
  // WebKit parses and paints the element.
  out += kStyle;
  out += "<div id=\"";
  out += ELEMENT_ID;
  out += "\" data-account=\"" + escape(s.account) + "\">";
  // The sidebar and list widths come from the kept screen in pixels. Below 810px the style sheet's
  // media rule overrides the list's width with !important.
  out += "<aside class=\"qs-side\" style=\"width:" + std::to_string(s.sidebar) + "px\">";
  out +=
      "<div class=\"qs-brand\"><span class=\"qs-mark\"></span><span "
      "class=\"qs-word\">Quen<span>lor</span></span>"
      "<span class=\"qs-tag\">Mail</span></div>";
  // The sidebar's folder entries are written inside nav, in the order the screen keeps them.
  out += "<div class=\"qs-compose\">" + escape(s.compose) + "</div><nav>";
  for (const auto& f : s.folders) folder_markup(out, f);
  out += "</nav><div class=\"qs-acct\"><span class=\"qs-badge\"></span><span class=\"qs-who\"><b>" +
         escape(s.account_name) + "</b><span>" + escape(s.account_email) + "</span></span></div></aside>";
  out += "<div class=\"qs-gap\"></div>";
  out += "<section class=\"qs-list\" style=\"width:" + std::to_string(s.list) + "px\">";
  out += "<div class=\"qs-head\"><div><h2>" + escape(s.title) + "</h2><p>" + escape(s.subtitle) +
         "</p></div></div>";
  out += "<div class=\"qs-search\">" + escape(s.search) + "</div><div class=\"qs-rows\">";
  for (const auto& r : s.rows) row_markup(out, r);
  out += "</div></section><div class=\"qs-gap\"></div>";
  // The reader pane shows only the logo and the screen's empty text, as no conversation is open
  // yet.
  out += "<section class=\"qs-read\"><span class=\"qs-logo\"></span><p>" + escape(s.empty) +
         "</p></section></div>";
  return out;
}

// The position right after the tag that starts with `open` (case as written by the interface's build).
std::size_t after_tag(std::string_view page, std::string_view open) {
  // Only the first occurrence counts. For example, on "<html lang=x><body>" with "<html", the tag
  // starts at 0 and its '>' is at 12, so 13 is returned.
  const auto at = page.find(open);
  if (at == std::string_view::npos) return std::string_view::npos;
  const auto end = page.find('>', at);
  return end == std::string_view::npos ? std::string_view::npos : end + 1;
}

}  // namespace

std::string escape(std::string_view text) {
  // GLib's escape ends at a NUL: it stands as the replacement character, as an HTML parser shows it.
  std::string in;
  in.reserve(text.size());
  // The NUL bytes are replaced before the call, because the call is given the full length but its
  // output is read back as a C string.
  for (char c : text) {
    if (c == '\0')
      in += "\xEF\xBF\xBD";
    else
      in += c;
  }
  // The call turns &, <, > and both quote characters into entities. Its buffer is copied into out
  // and then freed with g_free.
  gchar* escaped = g_markup_escape_text(in.data(), static_cast<gssize>(in.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::string with_inline_style(std::string_view page,
                              const std::function<std::optional<std::string>(std::string_view path)>& sheet) {
  // Only a tag beginning exactly with this text is found, so rel must be its first attribute.
  const auto link = page.find("<link rel=\"stylesheet\"");
  if (link == std::string_view::npos) return std::string(page);
  const auto end = page.find('>', link);
  const auto href = page.find("href=\"", link);
  // The href must lie inside that same tag. Otherwise a later tag's href could be taken.
  if (end == std::string_view::npos || href == std::string_view::npos || href > end) return std::string(page);
  const auto path_end = page.find('"', href + 6);
  if (path_end == std::string_view::npos || path_end > end) return std::string(page);
  // href + 6 skips the text `href="`. For example, `<link rel="stylesheet" href="/a.css">` yields
  // the path "/a.css".
  auto text = sheet(page.substr(href + 6, path_end - href - 6));
  if (!text) return std::string(page);
  std::string lower = *text;
  // End tags match without regard to case, so "</STYLE" in the sheet would close the element just
  // as "</style" would.
  lower = text::ascii_lower(lower);
  if (lower.find("</style") != std::string::npos) return std::string(page);
  std::string out;
  out.reserve(page.size() + text->size() + 16);
  // The whole link tag, through its '>', is replaced by the style element. Everything before and
  // after it is kept byte for byte.
  out.append(page.substr(0, link));
  out += "<style>";
  out += *text;
  out += "</style>";
  out.append(page.substr(end + 1));
  return out;
}

std::string with_inline_fonts(std::string_view sheet,
                              const std::function<std::optional<std::string>(std::string_view path)>& file) {
  std::string out;
  out.reserve(sheet.size());
  std::size_t from = 0;
  // from always points just past the last handled url(...), and the text in between is copied as
  // it is. Only unquoted absolute paths are matched: url('/x') or url(x) stay untouched.
  for (auto at = sheet.find("url(/", from); at != std::string_view::npos; at = sheet.find("url(/", from)) {
    const auto end = sheet.find(')', at);
    if (end == std::string_view::npos) break;
    // at + 4 skips "url(". For example, "url(/f/a.woff2)" gives the path "/f/a.woff2".
    const auto path = sheet.substr(at + 4, end - at - 4);
    out.append(sheet.substr(from, at - from));
    from = end + 1;
    // The length test needs more than the extension alone, so a path of just ".woff2" is not read.
    const bool font = path.size() > 6 && path.substr(path.size() - 6) == ".woff2";
    auto bytes = font ? file(path) : std::nullopt;
    if (!bytes) {
      // A non-font path, or a font that file cannot give, keeps its original url(...), closing
      // parenthesis included.
      out.append(sheet.substr(at, end + 1 - at));
      continue;
    }
    // The base64 text from GLib is appended and then freed. The data address carries the font's
    // whole bytes, so the sheet grows by about four thirds of each font.
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
    out += "url(data:font/woff2;base64,";
    out += b64;
    out += ')';
    g_free(b64);
  }
  out.append(sheet.substr(from));
  return out;
}

bool account_known(const start_screen::Screen& screen, const std::vector<model::Account>& accounts) {
  // Accounts are matched by id alone, and an empty list never matches.
  return std::any_of(accounts.begin(), accounts.end(),
                     [&](const model::Account& a) { return a.id == screen.account; });
}

bool usable(const start_screen::Screen& screen, const std::vector<model::Account>& accounts,
            model::Theme stored_theme, bool dark_now) {
  if (!account_known(screen, accounts)) return false;
  // Both the stored setting and the look it gives now must match what the screen was drawn with.
  // For example, System with dark_now true needs "system" and "dark". A screen drawn under Light
  // fails once the setting is System, even if the look is still light.
  const char* setting = stored_theme == model::Theme::Dark    ? "dark"
                        : stored_theme == model::Theme::Light ? "light"
                                                              : "system";
  const bool dark = stored_theme == model::Theme::Dark || (stored_theme == model::Theme::System && dark_now);
  return screen.theme_setting == setting && screen.theme == (dark ? "dark" : "light");
}

std::string with_screen(std::string_view page, const start_screen::Screen& screen) {
  const auto body = after_tag(page, "<body");
  const auto html = after_tag(page, "<html");
  // The <html> tag must come before the <body> tag, or the page is served unchanged.
  if (body == std::string_view::npos || html == std::string_view::npos || html > body)
    return std::string(page);
  std::string out;
  out.reserve(page.size() + 8192);
  // The theme the screen was drawn in is the one the stored setting gives now (see usable); the script sets
  // the same value again when it starts.
  out.append(page.substr(0, html - 1));
  // Any theme other than "dark" is written as light.
  out += screen.theme == "dark" ? " data-theme=\"dark\">" : " data-theme=\"light\">";
  out.append(page.substr(html, body - html));
  // The screen's markup goes right after the opening <body> tag, ahead of everything the body
  // already held.
  out += screen_markup(screen);
  out.append(page.substr(body));
  return out;
}

}  // namespace start_page
