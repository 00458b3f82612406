#include "shell/desktop/desktop.h"

#include <gio/gio.h>

#include <clocale>
#include <cstdlib>

#include "records/text.h"
#include "shell/desktop/tray.h"
#include "shell/runtime.h"
#include "shell/ui_state.h"
#include "shell/window.h"
#include "store/settings.h"
#include "store/store.h"

namespace desktop {

std::atomic<bool> HAS_TRAY{false};
MailtoQueue MAILTO;
std::atomic<std::int64_t> UNREAD_LAST{-1};

void show(const shell::AppHandle&) {
  shell::post_main([] { window::show(); });
}

void apply_theme(const shell::AppHandle&, std::string_view theme) {
  std::string t(theme);
  shell::post_main([t] {
    GtkSettings* s = gtk_settings_get_default();
    if (!s || !shell::ui().window) return;
    // The desktop's own preference, remembered before the first change, is what "system" returns to.
    static const gboolean desktop_prefers_dark = [s] {
      gboolean v = FALSE;
      g_object_get(s, "gtk-application-prefer-dark-theme", &v, nullptr);
      return v;
    }();
    const gboolean dark = t == "dark" ? TRUE : t == "light" ? FALSE : desktop_prefers_dark;
    g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
  });
}

bool locale_is_german(const char* locale) {
  if (!locale) return true;
  std::string l(locale);
  l = text::ascii_lower(l);
  return l.size() >= 2 && l.compare(0, 2, "de") == 0;
}

std::string tr(std::string_view german, std::string_view english) {
  const char* locale = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  return std::string(locale_is_german(locale) ? german : english);
}

bool is_app_url(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const std::string scheme = text::ascii_lower(g_uri_get_scheme(uri));
  const std::string path = g_uri_get_path(uri);
  const bool query = g_uri_get_query(uri) != nullptr;
  g_uri_unref(uri);
  // The interface is served only under its own scheme; no http origin serves it.
  if (scheme == "quenlor") return true;
  // Of the "about:" documents only the inline document the program gives a frame (a message, a print
  // job): a link in a message to any other (about:blank) would take its frame off the message. Asking for
  // a navigation does not tell the frame, and the interface's own page never loads one.
  return scheme == "about" && path == "srcdoc" && !query;
}

void open_external(const shell::AppHandle& app, const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  // What a browser still reads as an address (blanks around it, a "%" that starts no escape, as in
  // "?subject=100%") is read leniently rather than dropped.
  if (!uri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
  if (!uri) return;
  std::string scheme = g_uri_get_scheme(uri);
  gchar* written = g_uri_to_string(uri);
  std::string normalised = written ? written : url;
  g_free(written);
  g_uri_unref(uri);
  scheme = text::ascii_lower(scheme);
  if (scheme == "http" || scheme == "https") {
    shell::post_main(
        [normalised] { g_app_info_launch_default_for_uri(normalised.c_str(), nullptr, nullptr); });
  } else if (scheme == "mailto") {
    push_mailto(app, normalised);
  }
}

void open_file(std::string path, std::function<void(std::optional<std::string>)> done) {
  shell::post_main([path = std::move(path), done = std::move(done)] {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GdkDisplay* display = gdk_display_get_default();
    GdkAppLaunchContext* context = display ? gdk_display_get_app_launch_context(display) : nullptr;
    GError* error = nullptr;
    const gboolean opened =
        g_app_info_launch_default_for_uri(uri, context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, &error);
    g_free(uri);
    if (context) g_object_unref(context);
    std::optional<std::string> failed;
    if (!opened) failed = error && error->message ? error->message : "the file could not be opened";
    if (error) g_error_free(error);
    done(std::move(failed));
  });
}

void push_mailto(const shell::AppHandle& app, std::string url) {
  if (url.size() > MAILTO_MAX_LINK) {
    std::size_t end = MAILTO_MAX_LINK;
    while (end > 0 && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) --end;  // a character's start
    const std::size_t escape = url.rfind('%', end - 1);
    if (escape != std::string::npos && end - escape < 3) end = escape;  // not inside "%XX"
    url.resize(end);
    url.shrink_to_fit();
  }
  {
    std::lock_guard lock(MAILTO.mutex);
    if (MAILTO.links.size() >= MAILTO_MAX_QUEUED)
      MAILTO.links.erase(MAILTO.links.begin(), MAILTO.links.end() - (MAILTO_MAX_QUEUED - 1));
    MAILTO.links.push_back(std::move(url));
  }
  app.emit("mailto", "null");
}

void mailto_from_args(const shell::AppHandle& app, const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string lower = args[i];
    lower = text::ascii_lower(lower);
    if (lower.rfind("mailto:", 0) == 0) push_mailto(app, args[i]);
  }
}

std::vector<std::string> take_mailto() {
  std::lock_guard lock(MAILTO.mutex);
  return std::exchange(MAILTO.links, {});
}

std::string unread_tooltip(std::int64_t count) {
  if (count < 1) return "Quenlor Mail";
  return "Quenlor Mail \u2013 " + std::to_string(count) + " " + tr("ungelesen", "unread");
}

void set_unread(const shell::AppHandle&, std::int64_t count) {
  if (UNREAD_LAST.exchange(count) == count) return;
  shell::post_main([count] {
    set_tray_tooltip(unread_tooltip(count));
    GApplication* app = G_APPLICATION(shell::ui().app);
    GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
    if (!bus || !shell::ui().window) return;
    // The launcher badge of desktops that show one.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    g_dbus_connection_emit_signal(
        bus, nullptr, "/com/quenlor/mail/launcher", "com.canonical.Unity.LauncherEntry", "Update",
        g_variant_new("(sa{sv})", "application://quenlor-mail.desktop", &props), nullptr);
  });
}

void close_requested(const shell::AppHandle& app) {
  // An unreadable settings file counts as "go to the tray".
  const auto stored = store::read_json<model::Settings>(settings::path());
  if (HAS_TRAY.load() && (!stored || stored->close_to_tray)) {
    app.hide();
    return;
  }
  app.request_exit(0);
}

}  // namespace desktop
