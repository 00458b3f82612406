#include "shell/first_frame/conditions.h"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <utility>

#include "records/json.h"
#include "records/model.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "store/store.h"

namespace first_frame {

namespace {

const char* theme_name(model::Theme t) {
  switch (t) {
    case model::Theme::Dark:
      return "dark";
    case model::Theme::Light:
      return "light";
    default:
      return "system";
  }
}

// The language the page takes (from the process's locale) and the one the shell's texts take.
std::string language() {
  std::string out;
  for (int category : {LC_CTYPE, LC_MESSAGES}) {
    const char* name = std::setlocale(category, nullptr);
    out += name ? name : "";
    out += ';';
  }
  const gchar* const* names = g_get_language_names();
  out += names && names[0] ? names[0] : "";
  return out;
}

// The resolution text is drawn at (the desktop's text scaling and GDK_DPI_SCALE): a picture taken with
// larger or smaller text would not match the page under it.
std::string text_resolution() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return "";
  gtk_settings_get_for_screen(screen);  // the toolkit's settings set the screen's resolution
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", gdk_screen_get_resolution(screen));
  return text;
}

std::string digest(const std::string& text) {
  gchar* sum =
      g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), static_cast<gssize>(text.size()));
  std::string out = sum ? sum : "";
  g_free(sum);
  return out;
}

}  // namespace

int screen_scale() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 1;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
}

std::string key(const Conditions& now) {
  const auto settings = store::read_json<model::Settings>(settings::path());
  json::Value::Array ids;
  for (const auto& a : accounts::list()) ids.emplace_back(a.id);
  json::Value::Object k{{"width", json::Value(now.width)},
                        {"height", json::Value(now.height)},
                        {"maximized", json::Value(now.maximized)},
                        {"scale", json::Value(now.scale)},
                        {"theme", json::Value(theme_name(settings ? settings->theme : model::Theme::System))},
                        {"dark", json::Value(now.dark)},
                        {"accounts", json::Value(std::move(ids))},
                        {"language", json::Value(language())},
                        {"text", json::Value(text_resolution())},
                        {"screen", json::Value(digest(now.screen))}};
  return json::write(json::Value(std::move(k)));
}

}  // namespace first_frame
