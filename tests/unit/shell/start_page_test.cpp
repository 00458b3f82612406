// The start screen kept between runs: what is accepted and kept, when a kept one may be shown, and the markup
// built from it, which must carry hostile texts from mail only as text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "records/json.h"
#include "scratch.h"
#include "shell/start_page.h"
#include "store/accounts.h"
#include "store/start_screen.h"

namespace {

start_screen::Screen screen() {
  start_screen::Screen s;
  s.account = "acc-1";
  s.theme = "light";
  s.theme_setting = "system";
  s.lang = "de";
  s.title = "Posteingang";
  s.subtitle = "3 Nachrichten";
  s.folders = {{"Posteingang", "3", true, true, 0}, {"Projekte/Angebote", "", false, false, 1}};
  start_screen::Row row;
  row.id = "<m1@x>";
  row.names = "Anna";
  row.subject = "Hallo";
  row.date = "12:03";
  row.initials = "A";
  row.hue = 210;
  row.unread = true;
  s.rows = {row};
  return s;
}

model::Account account(std::string id) {
  model::Account a;
  a.id = std::move(id);
  return a;
}

const std::string kPage =
    "<!doctype html>\n<html lang=\"de\">\n<head><link rel=\"stylesheet\" href=\"/a.css\"></head>\n<body>\n"
    "<div id=\"root\"></div>\n</body>\n</html>\n";

// Each mail-derived field gets markup that would become a live element or break out of an
// attribute: the row's names, subject, id and date, a folder label, the account name and the
// account. The page is then searched for any of it surviving as markup.
TEST(StartScreen, HostileTextsFromMailStayText) {
  auto s = screen();
  s.rows[0].names = "<script>alert(1)</script>";
  s.rows[0].subject = "\"><img src=x onerror=alert(1)></style><style>*{}";
  s.rows[0].id = "\" onclick=\"alert(1)";
  s.rows[0].date = "'><a href='javascript:x'>";
  s.folders[1].label = "</nav><iframe src=\"javascript:alert(1)\">";
  s.account_name = "&lt;b&gt; <b>bold</b>";
  s.account = "a\"b";

  const std::string out = start_page::with_screen(kPage, s);
  // Each of these substrings would be an element, a handler or a closed-off attribute if it
  // reached the page unescaped. The last one shows that the quote inside the account value must
  // not end the data-account attribute.
  for (const char* forbidden : {"<script", "<img", "<iframe", "<b>bold", "onclick=\"", "</style><style>",
                                "href='javascript", "data-account=\"a\"b\""})
    EXPECT_EQ(out.find(forbidden), std::string::npos) << forbidden;
  // Text content is entity-escaped, so the row's names arrive as visible characters and not as a
  // script element.
  EXPECT_NE(out.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // Text that already holds entities is escaped again, so "&lt;b&gt;" is shown literally as typed
  // and never turns into a real bold element.
  EXPECT_NE(out.find("&amp;lt;b&amp;gt; &lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  // The row's link carries the id percent-encoded, its data attribute escaped.
  EXPECT_NE(out.find("href=\"#open=%22%20onclick%3D%22alert%281%29\""), std::string::npos);
  // Inside the attribute the same id is entity-escaped rather than percent-encoded, so its quotes
  // cannot close data-id.
  EXPECT_NE(out.find("data-id=\"&quot; onclick=&quot;alert(1)\""), std::string::npos);
  // Single quotes are escaped too (an attribute may be single-quoted); a NUL is no end of the text.
  EXPECT_EQ(start_page::escape(std::string("a\0b'c\"", 6)), "a\uFFFDb&apos;c&quot;");
  // Exactly one style element: the start screen's own.
  EXPECT_EQ(out.find("<style>"), out.rfind("<style>"));
}

// The stored theme becomes a data-theme attribute on the html element. The screen's style element
// must follow the body tag directly, and the screen itself must come before the root the interface
// mounts into.
TEST(StartScreen, DrawnRightAfterTheBodyTagWithItsTheme) {
  auto s = screen();
  s.theme = "dark";
  const std::string out = start_page::with_screen(kPage, s);
  EXPECT_NE(out.find("<html lang=\"de\" data-theme=\"dark\">"), std::string::npos);
  const auto body = out.find("<body>");
  ASSERT_NE(body, std::string::npos);
  // Here body + 6 is the position just past the six characters of "<body>", so the next seven
  // characters must be exactly "<style>".
  EXPECT_EQ(out.compare(body + 6, 7, "<style>"), 0);
  EXPECT_LT(out.find("id=\"qm-start\""), out.find("<div id=\"root\">"));
  // A page without a body is served as it is.
  EXPECT_EQ(start_page::with_screen("<html><p>x</p></html>", s), "<html><p>x</p></html>");
}

// The sheet lambda builds a resolver that answers only the path /a.css and returns nullopt for
// every other path. This models looking up the file a link's href names.
TEST(StartPage, StyleSheetServedInsideThePage) {
  const auto sheet = [](std::string text) {
    return [text](std::string_view path) -> std::optional<std::string> {
      if (path != "/a.css") return std::nullopt;
      return text;
    };
  };
  const std::string inlined = start_page::with_inline_style(kPage, sheet("body{color:red}"));
  // The link element in head is replaced by a style element holding the sheet's text, and no link
  // is left in the page.
  EXPECT_NE(inlined.find("<head><style>body{color:red}</style></head>"), std::string::npos) << inlined;
  EXPECT_EQ(inlined.find("<link"), std::string::npos);
  // A sheet that could end the element early, or none at all: the link stays.
  EXPECT_EQ(start_page::with_inline_style(kPage, sheet("a{content:\"</STYLE><script>\"}")), kPage);
  // When the resolver finds nothing, the page comes back unchanged.
  EXPECT_EQ(start_page::with_inline_style(kPage, [](std::string_view) { return std::nullopt; }), kPage);
}

// This resolver knows only /assets/a.woff2, as four bytes. That font's url() becomes a base64 data
// URL of type font/woff2, and the format() after it is kept. A url the resolver cannot answer is
// left exactly as written.
TEST(StartPage, FontsCarriedInsideTheSheet) {
  const auto file = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/assets/a.woff2") return std::string("wOF2", 4);
    return std::nullopt;
  };
  EXPECT_EQ(
      start_page::with_inline_fonts("@font-face{src:url(/assets/a.woff2)format(\"woff2\")}"
                                    "@font-face{src:url(/assets/missing.woff2)}b{background:url(/x.png)}",
                                    file),
      "@font-face{src:url(data:font/woff2;base64,d09GMg==)format(\"woff2\")}"
      "@font-face{src:url(/assets/missing.woff2)}b{background:url(/x.png)}");
}

// A kept screen may be shown only if its account is among the current accounts, its stored
// theme_setting matches the current setting, and with the System setting the drawn theme matches
// the desktop. For example, "dark setting now system" is refused even on a dark desktop, because
// the stored setting "dark" is not System.
TEST(StartScreen, ShownOnlyForAKnownAccountInTheLookOfNow) {
  auto light_system = screen();
  auto dark = screen();
  dark.theme = "dark";
  dark.theme_setting = "dark";
  const std::vector<model::Account> both{account("acc-0"), account("acc-1")};
  const std::vector<model::Account> other{account("acc-0")};
  // The case holds a reference to a screen, which is valid because light_system and dark outlive
  // the array.
  struct Case {
    const char* what;
    const start_screen::Screen& s;
    std::vector<model::Account> accounts;
    model::Theme theme;
    bool dark_now;
    bool shown;
  } cases[] = {
      {"as drawn", light_system, both, model::Theme::System, false, true},
      {"account removed", light_system, other, model::Theme::System, false, false},
      {"no accounts", light_system, {}, model::Theme::System, false, false},
      {"setting changed to dark", light_system, both, model::Theme::Dark, false, false},
      {"setting changed to light", light_system, both, model::Theme::Light, false, false},
      {"desktop turned dark", light_system, both, model::Theme::System, true, false},
      {"dark as drawn", dark, both, model::Theme::Dark, false, true},
      {"dark on a dark desktop", dark, both, model::Theme::Dark, true, true},
      {"dark setting now system", dark, both, model::Theme::System, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(start_page::usable(c.s, c.accounts, c.theme, c.dark_now), c.shown) << c.what;
}

// The unchanged screen must parse first, so each refusal below comes from its single change. The
// refused inputs are an empty account, unknown theme, setting or language values, an oversized
// sidebar or hue, an empty row id, and text or lists one past their limits. So are a record
// without themeSetting, a lone surrogate escape in a row id, an array and text that is not JSON.
TEST(StartScreen, RefusesWhatIsOutsideItsLimits) {
  const std::string good = json::write(screen());
  ASSERT_TRUE(start_screen::parse(good)) << good;
  // The with lambda serialises a fresh copy of the base screen after applying one change to it.
  auto with = [](auto change) {
    auto s = screen();
    change(s);
    return json::write(s);
  };
  const std::string cases[] = {
      with([](auto& s) { s.account = ""; }),
      with([](auto& s) { s.theme = "blue"; }),
      with([](auto& s) { s.theme_setting = "auto"; }),
      with([](auto& s) { s.lang = "fr"; }),
      with([](auto& s) { s.sidebar = 5000; }),
      with([](auto& s) { s.rows[0].hue = 400; }),
      with([](auto& s) { s.rows[0].id = ""; }),
      with([](auto& s) { s.rows[0].subject = std::string(start_screen::MAX_TEXT + 1, 'x'); }),
      with([](auto& s) { s.rows.resize(start_screen::MAX_ROWS + 1, s.rows[0]); }),
      with([](auto& s) { s.folders.resize(start_screen::MAX_FOLDERS + 1, s.folders[0]); }),
      R"({"account":"a","theme":"light"})",
      R"({"account":"a","theme":"light","themeSetting":"light","rows":[{"id":"\ud800","names":"","subject":""}]})",
      "[]",
      "not json",
  };
  for (const auto& text : cases) EXPECT_FALSE(start_screen::parse(text)) << text;
}

// The file is written for a saved account, read back equal, kept with owner-only permissions, and
// untouched by a refused save. forget() removes it from disk.
TEST(StartScreen, KeptPrivateAndReadBack) {
  const auto& root = scratch::process_root("quenlor-start-screen");
  ASSERT_FALSE(root.empty());
  // acc-1 is saved first because a screen is accepted only for an account that exists, as the next
  // test shows with NoAccount.
  ASSERT_TRUE(accounts::save({account("acc-1")}));
  // Nothing has been saved yet, so load finds nothing.
  EXPECT_FALSE(start_screen::load());
  ASSERT_TRUE(start_screen::save(json::write(screen())));
  auto kept = start_screen::load();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, screen());
  struct stat st {};
  ASSERT_EQ(::stat(start_screen::path().c_str(), &st), 0);
  // Only the owner's read and write bits may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A refused screen leaves the kept one as it was.
  EXPECT_FALSE(start_screen::save(R"({"account":"","theme":"light","themeSetting":"light"})"));
  EXPECT_EQ(start_screen::load(), screen());
  start_screen::forget();
  EXPECT_FALSE(start_screen::load());
  EXPECT_FALSE(std::filesystem::exists(start_screen::path()));
}

// The removal of an account writes the account list, then removes the kept screen; a screen the page reported
// before that arrives at the disk only afterwards. It is not kept, and the screen of an account still there
// is.
TEST(StartScreen, AScreenOfAnAccountRemovedMeanwhileIsNotKept) {
  // This follows the removal order: the list is saved without acc-1 and the kept screen is
  // forgotten. A save of acc-1's screen that arrives afterwards must then fail with NoAccount and
  // write no file. The acc-2 screen is still accepted.
  const auto& root = scratch::process_root("quenlor-start-screen");
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(accounts::save({account("acc-1"), account("acc-2")}));
  ASSERT_TRUE(start_screen::save(json::write(screen())));
  ASSERT_TRUE(accounts::save({account("acc-2")}));
  start_screen::forget();
  const auto late = start_screen::save(json::write(screen()));
  ASSERT_FALSE(late);
  // The refusal names the missing account rather than a storage failure.
  EXPECT_EQ(late.error().code, error::Code::NoAccount);
  EXPECT_FALSE(std::filesystem::exists(start_screen::path()));
  auto other = screen();
  other.account = "acc-2";
  ASSERT_TRUE(start_screen::save(json::write(other)));
  EXPECT_EQ(start_screen::load(), other);
  start_screen::forget();
}

}  // namespace
