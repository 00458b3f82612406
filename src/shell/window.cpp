#include "shell/window.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "records/json.h"
#include "records/text.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/config.h"
#include "shell/desktop/announcer.h"
#include "shell/desktop/desktop.h"
#include "shell/disk.h"
#include "shell/first_frame.h"
#include "shell/frames.h"
#include "shell/start_page.h"
#include "shell/ui_state.h"
#include "shell/web_view_policy.h"
#include "store/accounts.h"
#include "store/drafts.h"
#include "store/settings.h"
#include "store/start_screen.h"
#include "store/store.h"

namespace window {

namespace {

Geometry& current() {
  static Geometry g;
  return g;
}

std::string state_path() {
  return state_dir() + "/window-state.json";
}

Geometry load_state() {
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(state_path().c_str(), &text, &len, nullptr)) return Geometry{};
  Geometry g = geometry_from_text(std::string_view(text, len));
  g_free(text);
  return g;
}

// Wayland tells no program where its window is.
bool position_known(GtkWidget* widget) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget))) return false;
#endif
  (void)widget;
  return true;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer) {
  auto& g = current();
  if (!g.maximized && gtk_widget_get_visible(widget)) {
    if (position_known(widget)) {
      gtk_window_get_position(GTK_WINDOW(widget), &g.x, &g.y);
      g.positioned = true;
    }
    gtk_window_get_size(GTK_WINDOW(widget), &g.width, &g.height);
    g.known = true;
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  current().maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

GtkCssProvider* background_css() {
  static GtkCssProvider* provider = gtk_css_provider_new();
  return provider;
}

void set_background(bool dark) {
  auto& ui = shell::ui();
  if (!ui.window) return;
  const char* hex = dark ? DARK_BACKGROUND : LIGHT_BACKGROUND;
  const std::string css = std::string("window.quenlor-main { background-color: ") + hex + "; }";
  if (!gtk_css_provider_load_from_data(background_css(), css.c_str(), -1, nullptr)) return;
  GdkRGBA rgba;
  if (ui.view && gdk_rgba_parse(&rgba, hex)) webkit_web_view_set_background_color(ui.view, &rgba);
}

bool desktop_is_dark();

model::Theme stored_theme() {
  const auto settings = store::read_json<model::Settings>(settings::path());
  return settings ? settings->theme : model::Theme::System;
}

bool dark_now() {
  const model::Theme theme = stored_theme();
  return theme == model::Theme::Dark || (theme == model::Theme::System && desktop_is_dark());
}

// The start screen kept from the last run, when it may be drawn now: its account exists and it was drawn in
// the look the stored theme gives now.
std::optional<start_screen::Screen> usable_start_screen() {
  auto screen = start_screen::load();
  if (!screen) return std::nullopt;
  const auto accounts = accounts::list();
  // The rows of a removed account are not kept on disk either.
  if (!start_page::account_known(*screen, accounts)) {
    disk::run([] { start_screen::forget(); });
    return std::nullopt;
  }
  if (!start_page::usable(*screen, accounts, stored_theme(), desktop_is_dark())) return std::nullopt;
  return screen;
}

// The start screen as the picture of the first frame depends on it.
std::string screen_text(const std::optional<start_screen::Screen>& screen) {
  return screen ? json::write(*screen) : std::string();
}

// The start page is served with its style sheet inside it and, when one is kept and still fits, the start
// screen of the last run: its account exists and it was drawn in the look the stored theme gives now.
void complete_start_page(assets::Served& served) {
  if (served.path != "/index.html") return;
  served.body =
      start_page::with_inline_style(served.body, [](std::string_view path) -> std::optional<std::string> {
        auto sheet = assets::serve(path);
        if (!sheet || sheet->content_type != "text/css") return std::nullopt;
        return start_page::with_inline_fonts(sheet->body,
                                             [](std::string_view font) -> std::optional<std::string> {
                                               auto served = assets::serve(font);
                                               if (!served || served->content_type != "application/font-woff")
                                                 return std::nullopt;
                                               return std::move(served->body);
                                             });
      });
  if (auto screen = usable_start_screen()) served.body = start_page::with_screen(served.body, *screen);
}

// Requests that came before the window was built: the view starts loading before the program knows whether
// it is the running instance and before its data directory is known. create answers them; a second launch
// hands its arguments over and ends without.
std::vector<WebKitURISchemeRequest*>& waiting_requests() {
  static std::vector<WebKitURISchemeRequest*> requests;
  return requests;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  if (!shell::ui().window) {
    waiting_requests().push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets::serve(path ? path : "/");
  if (served) complete_start_page(*served);
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const gsize size = served->body.size();
  GBytes* bytes = g_bytes_new(served->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only the top frame shows the interface's own documents: a subframe (a message frame following a
    // link of its own) that asks for one gets nothing. Asking for a navigation does not tell the frame;
    // the response does.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* target = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const gchar* scheme = target ? g_uri_peek_scheme(target) : nullptr;
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) || !scheme ||
        config::APP_SCHEME != scheme)
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && desktop::is_app_url(url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Other addresses, and every request for a new window, leave the program.
  desktop::open_external(shell::app(), url);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A script that opens a window (window.open) gets none: its address leaves the program as a link's would.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) desktop::open_external(shell::app(), uri);
  return nullptr;
}

// The window shows once its page has loaded, so that it opens with the page's first frame rather than one
// flat colour while the web process starts; a page that takes longer than this does not keep it hidden.
constexpr guint kRevealLimitMs = 3000;

struct Reveal {
  bool page_loaded = false;  // the first load finished, failed, or took too long
  bool wanted = false;       // shown was asked for before that
  guint limit = 0;
};

Reveal& reveal_state() {
  static Reveal r;
  return r;
}

// The token the desktop handed over for the next raise of the window, "" for none.
std::string& activation() {
  static std::string token;
  return token;
}

void present() {
  GtkWindow* w = shell::ui().window;
  if (!w) return;
  gtk_window_deiconify(w);
  gtk_widget_show_all(GTK_WIDGET(w));
  // On Wayland a window comes to the front only with an activation token, which the toolkit takes from the
  // display's startup notification id when it raises the window.
  const std::string token = std::exchange(activation(), {});
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  if (!token.empty() && GDK_IS_WAYLAND_DISPLAY(display))
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
  gtk_window_present(w);
}

void page_loaded() {
  auto& r = reveal_state();
  if (r.page_loaded) return;
  r.page_loaded = true;
  if (r.limit) g_source_remove(r.limit);
  r.limit = 0;
  if (r.wanted) present();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) bridge::page_reset();
  if (event == WEBKIT_LOAD_FINISHED) {
    page_loaded();
    first_frame::page_loaded();
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
  page_loaded();
  first_frame::page_failed();
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  page_loaded();
  first_frame::page_failed();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  desktop::close_requested(shell::app());
  return TRUE;
}

void on_view_close(WebKitWebView*, gpointer) {
  desktop::close_requested(shell::app());
}

// Files dragged in from other programs. Such a drag belongs to the shell: the interface hears of it through
// "file-drop" and the web view never sees it, so a dropped file is neither opened nor pasted into the page.
// Every other drag (text, or one that started inside the window) stays the web view's.
struct FileDrag {
  bool inside = false;    // a file drag is over the window
  bool dropping = false;  // dropped; waiting for the addresses
  guint leave_idle = 0;   // a leave that a drop may still cancel
};

FileDrag& file_drag() {
  static FileDrag d;
  return d;
}

GdkAtom uri_list() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

void emit_file_drop(std::string payload) {
  shell::app().emit("file-drop", std::move(payload));
}

void cancel_leave() {
  auto& d = file_drag();
  if (d.leave_idle) g_source_remove(d.leave_idle);
  d.leave_idle = 0;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  auto& d = file_drag();
  if (!d.inside && !is_file_drag(context)) return FALSE;
  cancel_leave();
  if (!d.inside) {
    d.inside = true;
    emit_file_drop(file_drop_payload("enter"));
  }
  const GdkDragAction offered = gdk_drag_context_get_actions(context);
  gdk_drag_status(
      context, offered & GDK_ACTION_COPY ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context),
      time);
  return TRUE;
}

// The toolkit also reports a leave right before a drop, so the leave waits for the loop to come round.
void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  auto& d = file_drag();
  if (!d.inside) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  cancel_leave();
  d.leave_idle = g_idle_add(
      [](gpointer) -> gboolean {
        auto& drag = file_drag();
        drag.leave_idle = 0;
        if (drag.dropping) return G_SOURCE_REMOVE;
        drag.inside = false;
        emit_file_drop(file_drop_payload("leave"));
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  auto& d = file_drag();
  if (!d.inside && !is_file_drag(context)) return FALSE;
  cancel_leave();
  d.inside = true;
  d.dropping = true;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint time, gpointer) {
  auto& d = file_drag();
  if (!d.dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  d = FileDrag{};
  std::vector<std::string> uris;
  if (gchar** list = data ? gtk_selection_data_get_uris(data) : nullptr) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  emit_file_drop(file_drop_payload("drop", uris));
}

#ifdef QUENLOR_AUTOMATION
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  return shell::ui().view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quenlor Mail");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}
#endif

// The view connects to nothing it was not asked to load: no name look-ups ahead of links (on hover or for
// <link rel=dns-prefetch>), no connections ahead of time (<link rel=preconnect>, also from early hints), no
// fetches ahead of time (preload, prefetch). The interface uses none of these; a received message must not.
void keep_to_itself(WebKitSettings* settings) {
  g_object_set(settings, "enable-dns-prefetching", FALSE, nullptr);
  static constexpr std::string_view kOff[] = {"LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch",
                                              "LinkPreload", "LinkPrefetch"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    if (id && std::find(std::begin(kOff), std::end(kOff), id) != std::end(kOff))
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

bool desktop_is_dark() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  std::string name = theme_name ? theme_name : "";
  g_free(theme_name);
  name = text::ascii_lower(name);
  return prefer_dark || name.find("dark") != std::string::npos;
}

// The interface's own page draws text and a few pictures: no media, canvas acceleration, WebGL, Web Audio,
// WebRTC or encrypted media, and no page cache (it never navigates back). It is drawn without accelerated
// compositing, which under software rendering costs the web process and the display server several times the
// CPU of drawing the layers into one surface.
WebKitSettings* page_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  return s;
}

// The web view made by start_view, until create puts it into the window.
WebKitWebView*& started_view() {
  static WebKitWebView* view = nullptr;
  return view;
}

// The web view with its context, settings, bridge and handlers, loading the start page.
WebKitWebView* make_view() {
  auto& ui = shell::ui();
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(config::APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  // One local page whose files come from memory: no memory cache of visited pages is worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
#ifdef QUENLOR_AUTOMATION
  if (ui.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitSettings* settings = page_settings();
  GtkWidget* view_widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, "settings",
                   settings, "is-controlled-by-automation", ui.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  if (!view_widget) return nullptr;
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(view_widget));
  bridge::attach(view, webkit_web_view_get_user_content_manager(view));
  frames::attach(webkit_web_view_get_user_content_manager(view));
  keep_to_itself(webkit_web_view_get_settings(view));
  web_view_policy::attach(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  const std::string start(config::START_URL);
  webkit_web_view_load_uri(view, start.c_str());
  return view;
}

}  // namespace

void start_view() {
  if (!started_view()) started_view() = make_view();
}

void show() {
  auto& r = reveal_state();
  // With the last session's picture the window opens at once: its first frame is that picture.
  if (r.page_loaded || first_frame::showing()) return present();
  r.wanted = true;
  if (!r.limit)
    r.limit = g_timeout_add(
        kRevealLimitMs,
        [](gpointer) -> gboolean {
          reveal_state().limit = 0;
          page_loaded();
          return G_SOURCE_REMOVE;
        },
        nullptr);
}

void hide() {
  reveal_state().wanted = false;
  auto& ui = shell::ui();
  if (!ui.window) return;
  // The geometry first: at exit, what the program waits for before it ends.
  save_state();
  if (gtk_widget_get_visible(GTK_WIDGET(ui.window))) {
    int width = 0, height = 0;
    gtk_window_get_size(ui.window, &width, &height);
    first_frame::capture(ui.window, ui.view,
                         {width, height, current().maximized, first_frame::screen_scale(), dark_now(),
                          screen_text(start_screen::load())});
  }
  gtk_widget_hide(GTK_WIDGET(shell::ui().window));
}

error::Result<void> create(const shell::AppHandle&, bool dark) {
  auto& ui = shell::ui();
  WebKitWebView* view = std::exchange(started_view(), nullptr);
  if (!view) view = make_view();
  if (!view) return error::MailError(error::Code::Unknown, "the web view cannot be created");
  GtkWidget* view_widget = GTK_WIDGET(view);

  GtkWidget* win = gtk_application_window_new(ui.app);
  if (!win) return error::MailError(error::Code::Unknown, "the window cannot be created");
  GtkWindow* window = GTK_WINDOW(win);
  gtk_window_set_title(window, "Quenlor Mail");
  const Geometry remembered = load_state();
  current() = remembered;
  gtk_window_set_default_size(window, remembered.known ? remembered.width : 1360,
                              remembered.known ? remembered.height : 860);
  GdkGeometry hints{};
  hints.min_width = 960;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (remembered.positioned)
    gtk_window_move(window, remembered.x, remembered.y);
  else
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (remembered.maximized) gtk_window_maximize(window);
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "quenlor-main");
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(background_css()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_show(view_widget);
  // A first start, or one after a change of size, theme, accounts or language, has no picture to open with.
  const first_frame::Conditions now{remembered.known ? remembered.width : 0,
                                    remembered.height,
                                    remembered.maximized,
                                    first_frame::screen_scale(),
                                    dark_now(),
                                    screen_text(usable_start_screen())};
  gtk_container_add(GTK_CONTAINER(win), announcer::wrap(first_frame::wrap(view, window, now)));
  g_object_unref(view);  // the window holds it now

  ui.window = window;
  ui.view = view;
  set_background(dark);
  for (WebKitURISchemeRequest* request : std::exchange(waiting_requests(), {})) {
    serve(request, nullptr);
    g_object_unref(request);
  }

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  return {};
}

void apply_effective_look(model::Theme theme) {
  const bool dark = theme == model::Theme::Dark || (theme == model::Theme::System && desktop_is_dark());
  set_background(dark);
}

void save_state() {
  const auto& g = current();
  if (!shell::ui().window || !g.known) return;
  std::string text = geometry_text(g);
  // The text last handed to the disk: the geometry read at start counts as written.
  static std::string written = geometry_text(load_state());
  if (text == written) return;
  written = text;
  disk::run([dir = state_dir(), path = state_path(), text = std::move(text)] {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return;
    // A geometry lost with a power cut costs a window of the default size: the rename alone, no sync.
    (void)store::write_file(path, text, store::Sync::None);
  });
}

std::string state_dir() {
  return std::string(g_get_user_config_dir()) + "/com.quenlor.mail";
}

std::size_t remove_state_leftovers(const std::string& dir, std::chrono::system_clock::time_point before) {
  // GLib's own temporary name: the target's name, a dot and six letters or digits.
  constexpr std::string_view kGlib = "window-state.json.";
  auto glib_temp = [&](std::string_view name) {
    if (!name.starts_with(kGlib) || name.size() != kGlib.size() + 6) return false;
    return std::all_of(name.begin() + kGlib.size(), name.end(), [](char c) { return g_ascii_isalnum(c); });
  };
  std::size_t removed = 0;
  GDir* listing = g_dir_open(dir.c_str(), 0, nullptr);
  if (!listing) return 0;
  while (const gchar* entry = g_dir_read_name(listing)) {
    const std::string_view name(entry);
    if (!glib_temp(name) && !(name.starts_with("window-state.") && store::is_temp_name(name))) continue;
    const std::string path = dir + "/" + entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !store::modified_before(st, before))
      continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  g_dir_close(listing);
  return removed;
}

void use_activation_token(std::string token) {
  activation() = std::move(token);
}

Geometry geometry_from_text(std::string_view text) {
  Geometry g;
  auto parsed = json::parse(text);
  const json::Value* main = parsed ? parsed->find("main") : nullptr;
  if (!main) return g;
  auto integer = [&](const char* key, int& out) {
    const json::Value* v = main->find(key);
    if (!v || !v->is_integer()) return false;
    const double d = v->number();
    if (d < -100000 || d > 100000) return false;
    out = static_cast<int>(d);
    return true;
  };
  if (!integer("width", g.width) || !integer("height", g.height)) return Geometry{};
  g.positioned = integer("x", g.x) && integer("y", g.y);
  if (!g.positioned) g.x = g.y = 0;
  const json::Value* max = main->find("maximized");
  g.maximized = max && max->is_bool() && max->as_bool();
  g.width = std::max(g.width, 960);
  g.height = std::max(g.height, 600);
  g.known = true;
  return g;
}

std::string geometry_text(const Geometry& g) {
  json::Value::Object main;
  if (g.positioned) {
    main.emplace_back("x", json::Value(g.x));
    main.emplace_back("y", json::Value(g.y));
  }
  main.emplace_back("width", json::Value(g.width));
  main.emplace_back("height", json::Value(g.height));
  main.emplace_back("maximized", json::Value(g.maximized));
  return json::write(json::Value(json::Value::Object{{"main", json::Value(std::move(main))}}));
}

std::string file_drop_payload(std::string_view phase, const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) continue;  // not a local file
    paths.emplace_back(path);
    g_free(path);
  }
  const std::vector<model::OutgoingAttachment> files =
      paths.empty() ? std::vector<model::OutgoingAttachment>{} : drafts::pick(paths);
  return "{\"phase\":" + json::write(std::string(phase)) + ",\"files\":" + json::write(files) + "}";
}

}  // namespace window
