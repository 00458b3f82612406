// The right-click menu the program leaves of the engine's own: nothing that fetches, saves or navigates.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "shell/web_view_policy.h"

namespace {

// NO_ACTION stands for a separator: menu_of turns an entry with this action and no submenu into a
// separator item.
constexpr WebKitContextMenuAction kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// An entry with a non-empty submenu becomes a submenu item, and its action is then ignored; the
// field test uses kSeparator there.
struct Entry {
  WebKitContextMenuAction action;
  std::vector<WebKitContextMenuAction> submenu = {};
};

// The caller owns the returned menu, as decided unrefs it. The submenu check comes first, so a
// submenu wins over any action, and CUSTOM gets a GAction-backed item rather than a stock one.
WebKitContextMenu* menu_of(const std::vector<Entry>& entries) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (const Entry& e : entries) {
    if (!e.submenu.empty()) {
      WebKitContextMenu* sub = webkit_context_menu_new();
      for (auto a : e.submenu)
        webkit_context_menu_append(sub, webkit_context_menu_item_new_from_stock_action(a));
      // The label is never read back, because names renders a submenu only by its items.
      webkit_context_menu_append(menu, webkit_context_menu_item_new_with_submenu("Rechtschreibung", sub));
    } else if (e.action == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM) {
      // an item the engine was given by someone else
      static GSimpleAction* other = g_simple_action_new("other", nullptr);
      // The static action is created once, and every CUSTOM item in every test shares it.
      webkit_context_menu_append(
          menu, webkit_context_menu_item_new_from_gaction(G_ACTION(other), "Other", nullptr));
    } else if (e.action == kSeparator) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    } else {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(e.action));
    }
  }
  return menu;
}

// The menu as names: a stock action by its number, "-" a separator, "open" the program's "Open Link",
// "[...]" a submenu.
std::string names(WebKitContextMenu* menu) {
  std::string out;
  // Items are rendered in menu order, so the expected strings check both what the policy keeps and
  // where it puts it.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!out.empty()) out += " ";
    if (webkit_context_menu_item_is_separator(item)) {
      out += "-";
    } else if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item)) {
      out += "[" + names(sub) + "]";
    } else if (webkit_context_menu_item_get_gaction(item) == web_view_policy::open_link_action()) {
      out += "open";
    } else {
      out += std::to_string(webkit_context_menu_item_get_stock_action(item));
    }
  }
  return out;
}

// This matches the number names prints for a stock action, so expected strings can be built from
// action names.
std::string n(WebKitContextMenuAction a) {
  return std::to_string(a);
}

// decide edits the menu in place, and a null link means no link lies under the pointer.
std::string decided(const std::vector<Entry>& entries, const char* link = nullptr) {
  WebKitContextMenu* menu = menu_of(entries);
  web_view_policy::decide(menu, link);
  std::string out = names(menu);
  g_object_unref(menu);
  return out;
}

// The engine's four link items: the two open items and download are expected to go, and copy
// stays.
const std::vector<Entry> kLinkMenu = {{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK},
                                      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW},
                                      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK},
                                      {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}};

// The same menu with different links: http, https and mailto, in either case, gain "open", while
// every other scheme, or no scheme, keeps only the copy.
TEST(ShellWebViewPolicy, ALinkOffersOnlyOpeningThroughTheProgramAndCopyingItsAddress) {
  const std::string copy = n(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD);
  for (const char* link :
       {"http://t.example/a", "https://t.example/", "mailto:a@b.example", "MAILTO:a@b.example"})
    EXPECT_EQ(decided(kLinkMenu, link), "open " + copy) << link;
  // Links the program never opens keep only the copy.
  for (const char* link : {"about:blank", "quenlor://localhost/", "file:///etc/passwd", "data:text/html,x",
                           "javascript:alert(1)", "ftp://t.example/", "relative"})
    EXPECT_EQ(decided(kLinkMenu, link), copy) << link;
}

// Every removal case here has no link, so each empty result comes from the filtering alone.
TEST(ShellWebViewPolicy, KeepsOnlyWhatActsOnTheText) {
  // an image (a blocked remote one, too): nothing to offer
  EXPECT_EQ(decided({{WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW},
                     {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK},
                     {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD},
                     {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD}}),
            "");
  // audio or video: nothing that opens, saves or takes over the screen
  EXPECT_EQ(decided({{WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW},
                     {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW},
                     {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK},
                     {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK},
                     {WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN},
                     {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW},
                     {WEBKIT_CONTEXT_MENU_ACTION_CUSTOM}}),
            "");
  // the page itself: no history, reload or inspector
  EXPECT_EQ(decided({{WEBKIT_CONTEXT_MENU_ACTION_GO_BACK},
                     {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD},
                     {WEBKIT_CONTEXT_MENU_ACTION_STOP},
                     {WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
                     {kSeparator},
                     {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}}),
            "");
  // a selection over a linked image in a message: copying stays, separators only between items
  EXPECT_EQ(decided({{kSeparator},
                     {WEBKIT_CONTEXT_MENU_ACTION_COPY},
                     {kSeparator},
                     {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW},
                     {kSeparator},
                     {kSeparator},
                     {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK},
                     {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
                     {kSeparator},
                     {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY},
                     {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK}},
                    "https://t.example/"),
            "open " + n(WEBKIT_CONTEXT_MENU_ACTION_COPY) + " - " +
                n(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD));
  // a text field of the interface: editing, spelling and input stay; a submenu keeps what it may
  const std::vector<Entry> field = {
      {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS},
      {kSeparator},
      {kSeparator,
       {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW}},
      {kSeparator, {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW}},
      {WEBKIT_CONTEXT_MENU_ACTION_CUT},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT},
      {WEBKIT_CONTEXT_MENU_ACTION_DELETE},
      {kSeparator},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
      {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI},
      {WEBKIT_CONTEXT_MENU_ACTION_CUSTOM},
      {kSeparator}};
  // The two separators after SPELLING_GUESS collapse to one, the first submenu keeps only
  // IGNORE_SPELLING, and the second submenu, left empty, goes. CUSTOM and the trailing separator
  // go too, leaving DELETE - SELECT_ALL INSERT_EMOJI at the end.
  EXPECT_EQ(decided(field),
            n(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) + " - [" +
                n(WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING) + "] " + n(WEBKIT_CONTEXT_MENU_ACTION_CUT) +
                " " + n(WEBKIT_CONTEXT_MENU_ACTION_COPY) + " " + n(WEBKIT_CONTEXT_MENU_ACTION_PASTE) + " " +
                n(WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT) + " " +
                n(WEBKIT_CONTEXT_MENU_ACTION_DELETE) + " - " + n(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL) +
                " " + n(WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI));
}

}  // namespace
