/*
 * Publishes the tray icon as two D-Bus objects on the session bus: a StatusNotifierItem that
 * answers property reads and clicks, and a dbusmenu tree of five fixed entries. create_tray fills
 * the single Tray record, decodes the embedded PNG into a pixmap, registers the menu and then the
 * item, and then watches the watcher's bus name. Each time the watcher appears, a
 * RegisterStatusNotifierItem call is sent, and its reply sets HAS_TRAY through host_shows. Host
 * calls arrive through the vtable callbacks and become show() or tray_menu_event. A successful
 * registration also cancels the hidden-start timer.
 */
#include "shell/desktop/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/model.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/tray_icon.h"
#include "shell/disk.h"
#include "shell/runtime.h"
#include "shell/window.h"

namespace desktop {

namespace {

// kItemPath is also sent to the watcher when the connection has no unique name. kMenuPath is what
// the item's Menu property returns, so the menu object must be registered at exactly this path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Serves as IconName, as the tooltip's icon, and as the base name of the PNG written into
// theme_path, so hosts that look icons up by name find the written file.
constexpr const char* kIconName = "quenlor-mail-tray";

// The two objects a tray host reads: the item (icon, title, clicks) and its menu.
constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// One menu entry; id 0 is the root, a null `action` a separator.
struct Entry {
  // The id hosts send back in GetLayout, GetProperty and Event calls; find_entry returns the first
  // match, so ids must differ.
  int id;
  // Passed to tray_menu_event on a click. It is null for the root and the separator, and
  // menu_event ignores clicks on both.
  const char* action;
  std::string label;
};

// The tray "main". Main thread only.
struct Tray {
  // Opened once by tray_library_available and kept for the process; release leaves it in place.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::vector<Entry> entries;
  std::string title = "Quenlor Mail";
  std::string theme_path;
  GVariant* pixmap = nullptr;  // the IconPixmap value, a(iiay)
  // Nonzero only once both objects are registered, which makes it the built() flag.
  guint item_id = 0;
  guint menu_id = 0;
  guint watch_id = 0;
  // Non-null while a registration call is in flight; on_registered clears it, and a new watcher
  // appearance cancels it first.
  GCancellable* registering = nullptr;  // the pending registration with the watcher
  guint hidden_start_wait = 0;          // the pending "show unless a host appears" of a hidden start
};

// One static record, shared by every D-Bus callback below and by the exported functions.
Tray& tray() {
  static Tray t;
  return t;
}

// create_tray sets item_id last and release zeroes it, so a half-built tray never counts as built.
bool built() {
  return tray().item_id != 0;
}

// A successful registration removes a pending hidden-start timer, so the window stays hidden. A
// failed one leaves the timer to fire and show the window.
void host_shows(bool shown) {
  HAS_TRAY.store(shown);
  auto& t = tray();
  if (shown && t.hidden_start_wait) {
    g_source_remove(t.hidden_start_wait);
    t.hidden_start_wait = 0;
  }
}

// ----- the item -----

GVariant* empty_pixmaps() {
  // Returns a floating empty array; the caller that returns or embeds it takes that floating
  // reference.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Answers each property read of the item with a fresh floating value. The exception is IconPixmap,
// which gets an extra reference on the stored pixmap so the Tray keeps its own. An unknown name
// yields null.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError**, gpointer) {
  auto& t = tray();
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("Communications");
  if (n == "Id") return g_variant_new_string("quenlor-mail");
  if (n == "Title") return g_variant_new_string(t.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath") return g_variant_new_string(t.theme_path.c_str());
  if (n == "IconName") return g_variant_new_string(kIconName);
  if (n == "IconPixmap") return g_variant_ref(t.pixmap);
  if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  // The tooltip carries the icon name, the current title, no pixmaps and an empty description;
  // set_tray_tooltip signals NewToolTip when the title changes.
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", kIconName, empty_pixmaps(), t.title.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  // A left click (Activate) shows the window; the menu is the host's to open from "Menu", never ours.
  // A middle click (SecondaryActivate), a context-menu request and scrolling do nothing. A host on Wayland
  // hands over the right to raise the window (an activation token) just before the click.
  if (std::string_view(method) == "Activate") show(shell::app());
  // The borrowed token string dies with params once the call returns, so it is copied into the
  // lambda before post_main hands it to the window code.
  if (std::string_view(method) == "ProvideXdgActivationToken" &&
      g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    const gchar* token = nullptr;
    g_variant_get(params, "(&s)", &token);
    shell::post_main(
        [token = std::string(token)]() mutable { window::use_activation_token(std::move(token)); });
  }
  // Every method gets an empty success reply, ignored ones and Activate included.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// ----- the menu -----

const Entry* find_entry(int id) {
  for (const auto& e : tray().entries)
    if (e.id == id) return &e;
  return nullptr;
}

// A null or empty name list means that every property is wanted; GetProperty relies on this by
// passing null. g_variant_get_strv borrows the strings, so only the array itself is freed.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** p = list; *p && !found; ++p) found = g_strcmp0(*p, name) == 0;
  g_free(list);
  return found;
}

// Builds one entry's property dict, filtered by names. A value the filter rejects was never taken
// by the builder, so it is sunk and freed here. Example: names ["label"] gives entry 2 {label: its
// translated text}, while the separator gets an empty dict.
GVariant* entry_properties(const Entry& e, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  auto add = [&](const char* key, GVariant* value) {
    if (wanted(names, key))
      g_variant_builder_add(&props, "{sv}", key, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  if (e.id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (!e.action) {
    add("type", g_variant_new_string("separator"));
  } else {
    add("label", g_variant_new_string(e.label.c_str()));
    add("enabled", g_variant_new_boolean(TRUE));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// The layout below `e`: the root holds every other entry, which hold none.
GVariant* layout(const Entry& e, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (e.id == 0 && depth != 0)
    for (const auto& child : tray().entries)
      if (child.id != 0) g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
  // children is passed by pointer, so g_variant_new ends that builder.
  return g_variant_new("(i@a{sv}av)", e.id, entry_properties(e, names), &children);
}

// Only "clicked" on an entry with an action reaches tray_menu_event. Other event kinds, unknown
// ids and the separator do nothing.
void menu_event(int id, const char* event) {
  const Entry* e = find_entry(id);
  if (e && e->action && g_strcmp0(event, "clicked") == 0) tray_menu_event(shell::app(), e->action);
}

// Serves the dbusmenu methods. The entries never change after creation, so the layout revision
// stays 1 and AboutToShow reports that no update is needed.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string_view m = method;
  auto unknown = [&] {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no such entry");
  };
  if (m == "GetLayout") {
    // An unknown parent id gets InvalidArgs. names was taken as an owned reference through "@as",
    // so it is released after either reply.
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const Entry* e = find_entry(parent);
    if (e)
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", 1u, layout(*e, depth, names)));
    else
      unknown();
    g_variant_unref(names);
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    // ids is a fixed-size int32 array read in place. An empty list returns every entry, the root
    // included; unknown ids are skipped, not reported.
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    auto add = [&](const Entry& e) {
      g_variant_builder_add(&out, "(i@a{sv})", e.id, entry_properties(e, names));
    };
    if (count == 0)
      for (const auto& e : tray().entries) add(e);
    for (gsize i = 0; i < count; ++i)
      if (const Entry* e = find_entry(list[i])) add(*e);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (m == "GetProperty") {
    // Builds the entry's full dict (null names means all) and looks up the one name; the lookup
    // returns its own reference, so the dict can be dropped first. A name the entry lacks, such as
    // "label" on the separator, gets InvalidArgs.
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const Entry* e = find_entry(id);
    GVariant* props = e ? entry_properties(*e, nullptr) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // builder_end returns a floating value, so it is sunk before being released.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (value)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    else
      unknown();
    if (value) g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // The data and timestamp members are skipped by passing null for them.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    const bool known = find_entry(id) != nullptr;
    if (known)
      g_dbus_method_invocation_return_value(invocation, nullptr);
    else
      unknown();
    if (known) menu_event(id, event);  // after the reply: "quit" may end the loop soon
  } else if (m == "EventGroup") {
    // Event strings are borrowed only until the next iteration step, so known events are copied
    // into chosen. They run only after the reply listing the unknown ids has been sent.
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<int, std::string>> chosen;
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (find_entry(id))
        chosen.emplace_back(id, event);
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const auto& [i, ev] : chosen) menu_event(i, ev.c_str());
  } else if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    // The reply names the method through "%s", so the method name is never read as a format
    // string.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s",
                                          method);
  }
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError**, gpointer) {
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  // Sends an empty array: the menu has no icons to look up.
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// ----- the watcher -----

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(err);
    return;  // the watcher went away meanwhile; tray() may already hold a newer registration
  }
  auto& t = tray();
  g_clear_object(&t.registering);
  if (reply) g_variant_unref(reply);
  if (err) {
    std::fprintf(stderr, "[tray] %s\n", err->message);
    g_error_free(err);
  }
  host_shows(reply != nullptr);
}

void stop_registering() {
  auto& t = tray();
  if (!t.registering) return;
  g_cancellable_cancel(t.registering);
  g_clear_object(&t.registering);
}

// Each appearance or reappearance cancels any call still in flight and registers afresh, using the
// default timeout. The connection's unique name is sent, or kItemPath when there is none.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  auto& t = tray();
  stop_registering();
  t.registering = g_cancellable_new();
  const gchar* service = g_dbus_connection_get_unique_name(bus);
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", service ? service : kItemPath),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, t.registering, on_registered, nullptr);
}

// Once the watcher leaves, no host can show the icon. HAS_TRAY drops, but no hidden-start timer is
// started again.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  stop_registering();
  HAS_TRAY.store(false);
}

// ----- the picture -----

// The picture decoded, as IconPixmap (ARGB32 in network byte order) and as a file in a private directory
// that hosts which prefer names read it from (IconThemePath + IconName).
error::Result<void> load_picture(Tray& t) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const auto png = tray_icon_png();
  GError* err = nullptr;
  // Each step short-circuits, so err holds the first failure. A null pixbuf after a clean close
  // also fails, with the generic text.
  const bool decoded = loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
                       gdk_pixbuf_loader_close(loader, &err) && gdk_pixbuf_loader_get_pixbuf(loader);
  if (!decoded) {
    if (loader) g_object_unref(loader);
    std::string text = err ? err->message : "the picture cannot be decoded";
    if (err) g_error_free(err);
    return error::MailError(error::Code::Unknown, "tray picture: " + text);
  }
  // The loader owns the pixbuf, so pixels stay valid until the loader is released after the copy.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guchar> argb;
  // Reorders each pixel from R,G,B[,A] into A,R,G,B, and a picture without alpha becomes opaque.
  // Rows are stepped by stride because they may be padded. A 64 x 64 picture gives 64*64*4 = 16384
  // bytes.
  argb.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      argb.insert(argb.end(), {alpha ? p[3] : guchar{255}, p[0], p[1], p[2]});
    }
  g_object_unref(loader);
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&pixmaps, "(ii@ay)", width, height,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  // Sinking the floating array gives t.pixmap a real reference, which release drops.
  t.pixmap = g_variant_ref_sink(g_variant_builder_end(&pixmaps));

  // The file is written by the shell's disk worker: the runtime directory can be the cache folder on a slow
  // disk. A host that looks for it before it is there has the pixmap; it is told of the file once written.
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/com.quenlor.mail";
  t.theme_path = dir;
  // Writes the directory with mode 0700 and the file with 0600. CONSISTENT replaces the file as a
  // whole, so a host never reads half a PNG.
  disk::run([dir, png] {
    const std::string file = dir + "/" + kIconName + ".png";
    GError* err = nullptr;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0 ||
        !g_file_set_contents_full(file.c_str(), reinterpret_cast<const char*>(png.data()),
                                  static_cast<gssize>(png.size()), G_FILE_SET_CONTENTS_CONSISTENT, 0600,
                                  &err)) {
      // g_mkdir_with_parents reports through errno, not err, so that failure gets a message of its
      // own.
      std::fprintf(stderr, "[tray] %s\n", err ? err->message : (dir + ": cannot be created").c_str());
      if (err) g_error_free(err);
      return;
    }
    // Runs on the main thread, where Tray lives. NewIcon is emitted only if the tray is still
    // built, since a failed create_tray may have released it meanwhile.
    shell::post_main([] {
      auto& t = tray();
      if (built())
        g_dbus_connection_emit_signal(t.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewIcon",
                                      nullptr, nullptr);
    });
  });
  return {};
}

// Undoes whatever create_tray got done: it unregisters the objects that have ids, frees info and
// pixmap, and empties the menu. bus stays open for reuse.
void release(Tray& t) {
  if (t.item_id) g_dbus_connection_unregister_object(t.bus, t.item_id);
  if (t.menu_id) g_dbus_connection_unregister_object(t.bus, t.menu_id);
  t.item_id = t.menu_id = 0;
  if (t.info) g_dbus_node_info_unref(t.info);
  t.info = nullptr;
  if (t.pixmap) g_variant_unref(t.pixmap);
  t.pixmap = nullptr;
  t.entries.clear();
}

}  // namespace

// Caches the session bus after the first success. A failure is dropped and reported only as false,
// so a later call tries again.
bool tray_library_available() {
  auto& t = tray();
  if (t.bus) return true;
  GError* err = nullptr;
  t.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  return t.bus != nullptr;
}

error::Result<void> create_tray(const shell::AppHandle&) {
  auto& t = tray();
  // Calls after a success return at once without rebuilding anything.
  if (built()) return {};
  if (!tray_library_available()) return error::MailError(error::Code::Unknown, "nicht verfügbar");

  // These ids are what hosts send back; the root 0 and the separator 3 carry no action.
  t.entries = {{0, nullptr, {}},
               {1, "open", tr("Öffnen", "Open")},
               {2, "compose", tr("Verfassen", "Compose")},
               {3, nullptr, {}},
               {4, "quit", tr("Beenden", "Quit")}};
  // The picture is loaded before either object is registered, so IconPixmap is never read while it
  // is null.
  if (auto picture = load_picture(t); !picture) {
    release(t);
    return picture;
  }

  GError* err = nullptr;
  t.info = g_dbus_node_info_new_for_xml(kInterfaces, &err);
  // Static because GDBus keeps using the vtable pointer for as long as the object stays
  // registered.
  static const GDBusInterfaceVTable item_vtable{item_call, item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{menu_call, menu_property, nullptr, {}};
  // The menu is registered first because the item's Menu property names it. item_id, set last, is
  // what makes built() true.
  if (t.info) {
    t.menu_id = g_dbus_connection_register_object(
        t.bus, kMenuPath, g_dbus_node_info_lookup_interface(t.info, "com.canonical.dbusmenu"), &menu_vtable,
        nullptr, nullptr, &err);
    if (t.menu_id)
      t.item_id = g_dbus_connection_register_object(
          t.bus, kItemPath, g_dbus_node_info_lookup_interface(t.info, "org.kde.StatusNotifierItem"),
          &item_vtable, nullptr, nullptr, &err);
  }
  // Any failing step, from parsing the interface XML to either registration, leaves item_id zero.
  // The message adds the GError text when there is one, and release undoes the menu registration.
  if (!t.item_id) {
    std::string text = "tray icon cannot be created";
    if (err) text += std::string(": ") + err->message;
    if (err) g_error_free(err);
    release(t);
    return error::MailError(error::Code::Unknown, text);
  }
  // Registers now if a watcher is on the bus, again whenever one (re)appears.
  t.watch_id = g_bus_watch_name_on_connection(t.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
  return {};
}

bool tray_built() {
  return built();
}

void tray_menu_event(const shell::AppHandle& app, std::string_view id) {
  if (id == "open") {
    show(app);
  } else if (id == "compose") {
    // The window is shown first, then the interface receives a Command "compose" event serialised
    // as JSON.
    show(app);
    app.emit("mail-event", json::write(model::MailEvent{model::MailEvent::Command{"compose"}}));
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

// An unchanged text sends nothing. Both Title and ToolTip are derived from title in item_property,
// so both change signals go out.
void set_tray_tooltip(const std::string& text) {
  auto& t = tray();
  if (!built() || t.title == text) return;
  t.title = text;
  for (const char* signal : {"NewTitle", "NewToolTip"})
    g_dbus_connection_emit_signal(t.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, nullptr,
                                  nullptr);
}

// Without a tray the window is shown at once. When a host already shows the icon, or a wait is
// already pending, the call does nothing. Example: with wait_ms 3000 and no successful
// registration within 3 s, the window is shown; a registration at 1 s removes the timer in
// host_shows.
void show_unless_tray_host(const shell::AppHandle& app, unsigned wait_ms) {
  auto& t = tray();
  if (!built()) {
    show(app);
    return;
  }
  if (HAS_TRAY.load() || t.hidden_start_wait) return;
  t.hidden_start_wait = g_timeout_add(
      wait_ms,
      [](gpointer) -> gboolean {
        // The id is cleared first, so host_shows never removes a source that has already finished.
        tray().hidden_start_wait = 0;
        if (!HAS_TRAY.load()) show(shell::app());
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace desktop
