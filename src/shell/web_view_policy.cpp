#include "shell/web_view_policy.h"

#include <gio/gio.h>

#include <string>
#include <vector>

#include "records/text.h"
#include "shell/app.h"
#include "shell/desktop/desktop.h"

namespace web_view_policy {

bool keeps(WebKitContextMenuAction action) {
  switch (action) {
    // the selection and the clipboard
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    // text fields
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
      return true;
    // Everything else opens, fetches, saves or navigates (links, images, media, frames, history, reload,
    // the inspector), or is not the engine's own (custom items).
    default:
      return false;
  }
}

bool opens_link(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = text::ascii_lower(std::string(uri.substr(0, colon)));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

namespace {

// Removes what may not stay; true when something that acts is left.
bool filter(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
  for (WebKitContextMenuItem* item : items) {
    if (webkit_context_menu_item_is_separator(item)) continue;
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (keeps(action)) continue;
    // A submenu that is no action of its own (spelling and grammar, for one) keeps what it may.
    WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item);
    if (sub && filter(sub)) continue;
    webkit_context_menu_remove(menu, item);
  }
  // No separator at either end, none after another.
  bool after_item = false;
  WebKitContextMenuItem* pending = nullptr;  // a separator that waits for an item after it
  items.clear();
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
  for (WebKitContextMenuItem* item : items) {
    if (!webkit_context_menu_item_is_separator(item)) {
      after_item = true;
      pending = nullptr;
      continue;
    }
    if (!after_item || pending) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    pending = item;
  }
  if (pending) webkit_context_menu_remove(menu, pending);
  return webkit_context_menu_get_n_items(menu) > 0;
}

void on_open_link(GSimpleAction*, GVariant* parameter, gpointer) {
  if (!parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  desktop::open_external(shell::app(), g_variant_get_string(parameter, nullptr));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
  const char* link =
      hit && webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  decide(menu, link);
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// Cancelled both when the download is announced and when it asks where to go, whichever comes first takes
// effect: a download cancelled that early may not have reached the network yet.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  webkit_download_cancel(download);
}

}  // namespace

GAction* open_link_action() {
  static GSimpleAction* action = [] {
    GSimpleAction* a = g_simple_action_new("open-link", G_VARIANT_TYPE_STRING);
    g_signal_connect(a, "activate", G_CALLBACK(on_open_link), nullptr);
    return a;
  }();
  return G_ACTION(action);
}

void decide(WebKitContextMenu* menu, const char* link_uri) {
  filter(menu);
  if (!link_uri || !opens_link(link_uri)) return;
  const std::string label = desktop::tr("Link öffnen", "Open Link");
  webkit_context_menu_prepend(menu, webkit_context_menu_item_new_from_gaction(
                                        open_link_action(), label.c_str(), g_variant_new_string(link_uri)));
}

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void attach(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  static bool refused = false;
  if (refused) return;
  refused = true;
  refuse_downloads(webkit_web_view_get_context(view));
}

}  // namespace web_view_policy
