/*
 * Puts the program's icon and a three-entry menu into a desktop tray through an
 * application-indicator library opened at run time, so a missing library only makes
 * tray_library_available return false. load_api fills the function table kept in the single Tray
 * record, and create_tray uses that table to build the menu, write the icon picture and create the
 * indicator. The indicator's connection-changed signal keeps HAS_TRAY current and cancels the
 * timer that show_unless_tray_host starts for a hidden start. Menu clicks reach tray_menu_event
 * through the id stored on each item.
 */
#include "tray.h"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <atomic>
#include <optional>

#include "desktop.h"
#include "json.h"
#include "model.h"
#include "tray_icon.h"

namespace desktop {

namespace {

// The indicator library's C interface, as documented for application indicators; the few calls the tray
// makes are looked up by name.
constexpr int kCategoryCommunications = 1;
constexpr int kStatusActive = 1;

// Pointers into the opened library. create_tray treats a null create as "not loaded yet".
struct IndicatorApi {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

// Casts the dlsym result to the pointer type of `out` and returns false when the symbol is absent,
// so one missing call rejects the whole library.
template <typename F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

std::optional<IndicatorApi> load_api(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // Names are tried in the given order and the first library that has all six calls wins;
    // RTLD_NOW resolves the library's own dependencies at open, so a broken install fails here
    // rather than at a later call.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    IndicatorApi api;
    if (bind(handle, "app_indicator_new", api.create) &&
        bind(handle, "app_indicator_set_status", api.set_status) &&
        bind(handle, "app_indicator_set_menu", api.set_menu) &&
        bind(handle, "app_indicator_set_icon_full", api.set_icon_full) &&
        bind(handle, "app_indicator_set_icon_theme_path", api.set_icon_theme_path) &&
        bind(handle, "app_indicator_set_title", api.set_title))
      return api;  // the library stays loaded for the life of the process
    // A library that lacks any of the calls is closed again before the next name is tried.
    dlclose(handle);
  }
  return std::nullopt;
}

// The tray "main". Main thread only.
struct Tray {
  IndicatorApi api;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  guint hidden_start_wait = 0;  // the pending "show unless a host appears" of a hidden start
};

// A function-local instance created on first use, so every callback reaches the same state without
// a user-data pointer.
Tray& tray() {
  static Tray t;
  return t;
}

constexpr const char* kEntryId = "quenlor-entry-id";

// The id was attached as object data when the item was made; separators carry none and never
// connect this handler.
void on_entry_activate(GtkMenuItem* item, gpointer) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kEntryId));
  if (id) tray_menu_event(shell::app(), id);
}

// Once a host shows the icon, the pending hidden-start timer is removed so the window stays
// hidden; a later disconnect only clears HAS_TRAY and starts no new wait.
void on_connection_changed(GObject*, gboolean connected, gpointer) {
  HAS_TRAY.store(connected != FALSE);
  auto& t = tray();
  if (connected && t.hidden_start_wait) {
    g_source_remove(t.hidden_start_wait);
    t.hidden_start_wait = 0;
  }
}

// The picture goes to a private directory that the tray host reads it from by name.
error::Result<std::string> write_picture() {
  // The embedded PNG is decoded only to check it; the file written below holds the original bytes,
  // not a re-encoding.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const auto png = tray_icon_png();
  GError* err = nullptr;
  const bool decoded = loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
                       gdk_pixbuf_loader_close(loader, &err) && gdk_pixbuf_loader_get_pixbuf(loader);
  if (loader) g_object_unref(loader);
  if (!decoded) {
    std::string text = err ? err->message : "the picture cannot be decoded";
    if (err) g_error_free(err);
    return error::MailError(error::Code::Unknown, "tray picture: " + text);
  }
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/com.quenlor.mail";
  const std::string file = dir + "/quenlor-mail-tray.png";
  // The folder is private (0700) and the file 0600; the CONSISTENT flag writes a temporary file
  // and renames it into place, so a host never reads a half-written picture.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0 ||
      !g_file_set_contents_full(file.c_str(), reinterpret_cast<const char*>(png.data()),
                                static_cast<gssize>(png.size()), G_FILE_SET_CONTENTS_CONSISTENT, 0600,
                                &err)) {
    std::string text = err ? err->message : dir + ": cannot be created";
    if (err) g_error_free(err);
    return error::MailError(error::Code::Unknown, "tray picture: " + text);
  }
  // The folder, not the file, is returned: it becomes the icon theme path, where the indicator
  // finds the picture by its base name.
  return dir;
}

}  // namespace

bool tray_library_available(const std::vector<std::string>& names) {
  if (tray().indicator) return true;
  auto api = load_api(names);
  if (!api) return false;
  tray().api = *api;
  return true;
}

error::Result<void> create_tray(const shell::AppHandle&) {
  auto& t = tray();
  if (t.indicator) return {};
  // create_tray may run without an earlier availability check; the default library list is then
  // tried here.
  if (!t.api.create && !tray_library_available())
    return error::MailError(error::Code::Unknown, "nicht verfügbar");

  struct Entry {
    const char* id;
    std::string label;
  };
  // The entry with a null id becomes a separator between Compose and Quit.
  const Entry entries[] = {{"open", tr("Öffnen", "Open")},
                           {"compose", tr("Verfassen", "Compose")},
                           {nullptr, {}},
                           {"quit", tr("Beenden", "Quit")}};
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return error::MailError(error::Code::Unknown, "tray menu cannot be created");
  // Takes ownership of the floating menu, so each unref on a failure path below frees it, and the
  // reference stored in Tray::menu keeps it alive after success.
  g_object_ref_sink(menu);
  for (const auto& e : entries) {
    GtkWidget* item = e.id ? gtk_menu_item_new_with_label(e.label.c_str()) : gtk_separator_menu_item_new();
    if (!item) {
      g_object_unref(menu);
      return error::MailError(error::Code::Unknown, "tray menu entry cannot be created");
    }
    if (e.id) {
      g_object_set_data_full(G_OBJECT(item), kEntryId, g_strdup(e.id), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_entry_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  auto dir = write_picture();
  if (!dir) {
    g_object_unref(menu);
    return std::move(dir).error();
  }

  // The icon name is the file name write_picture wrote, without its extension, looked up in the
  // theme path set below.
  void* indicator = t.api.create("quenlor-mail", "quenlor-mail-tray", kCategoryCommunications);
  // create returns a bare pointer; the GObject check guards the casts and the signal connection
  // that follow.
  if (!indicator || !G_IS_OBJECT(indicator)) {
    g_object_unref(menu);
    return error::MailError(error::Code::Unknown, "tray icon cannot be created");
  }
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
  t.api.set_icon_theme_path(indicator, dir->c_str());
  t.api.set_icon_full(indicator, "quenlor-mail-tray", "Quenlor Mail");
  t.api.set_title(indicator, "Quenlor Mail");
  // The indicator shows this menu for every click that opens one; the tray host decides which clicks do.
  t.api.set_menu(indicator, GTK_MENU(menu));
  t.api.set_status(indicator, kStatusActive);
  t.indicator = G_OBJECT(indicator);
  t.menu = menu;
  return {};
}

bool tray_built() {
  return tray().indicator != nullptr;
}

void tray_menu_event(const shell::AppHandle& app, std::string_view id) {
  if (id == "open") {
    show(app);
  } else if (id == "compose") {
    show(app);
    app.emit("mail-event", json::write(model::MailEvent{model::MailEvent::Command{"compose"}}));
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

void set_tray_tooltip(const std::string& text) {
  auto& t = tray();
  if (t.indicator) t.api.set_title(t.indicator, text.c_str());
}

// Without an indicator no host can show the icon, so the window is shown at once.
void show_unless_tray_host(const shell::AppHandle& app, unsigned wait_ms) {
  auto& t = tray();
  if (!t.indicator) {
    show(app);
    return;
  }
  // Nothing happens when a host already shows the icon or a wait is pending, so repeated calls
  // never stack timers.
  if (HAS_TRAY.load() || t.hidden_start_wait) return;
  t.hidden_start_wait = g_timeout_add(
      wait_ms,
      [](gpointer) -> gboolean {
        // The id is cleared first because the source ends with this call and on_connection_changed
        // must not remove it again. Example: with the default 3000 ms and no host by then, the
        // window is shown.
        tray().hidden_start_wait = 0;
        if (!HAS_TRAY.load()) show(shell::app());
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace desktop
