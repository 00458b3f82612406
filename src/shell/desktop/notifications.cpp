#include "shell/desktop/notifications.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "records/text.h"
#include "shell/desktop/desktop.h"
#include "shell/runtime.h"
#include "shell/startup.h"
#include "shell/ui_state.h"
#include "shell/window.h"
#include "store/accounts.h"

namespace notifications {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* SERVICE_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVICE_IFACE = "org.freedesktop.Notifications";

void report(const char* text) {
  std::fprintf(stderr, "[notify] %s\n", text);
}

}  // namespace

std::string escape_body(std::string_view body) {
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::vector<Note> notes_for(const model::Account& account,
                            const std::vector<model::MessageSummary>& summaries) {
  std::vector<Note> notes;
  if (summaries.size() > SUMMARY_THRESHOLD) {
    notes.push_back(Note{std::to_string(summaries.size()) + " " + desktop::tr("neue E-Mails", "new emails"),
                         account.email, std::nullopt});
    return notes;
  }
  // The sender's name and the subject come from outside: they are shown without the controls that reorder
  // text, as the window shows them, so that a name cannot show itself backwards.
  for (const auto& s : summaries) {
    Note note;
    if (!s.from)
      note.title = account.email;
    else if (s.from->name)
      note.title = text::without_bidi_controls(*s.from->name);
    else
      note.title = s.from->address;
    note.body = s.subject.empty() ? desktop::tr("(kein Betreff)", "(no subject)")
                                  : text::without_bidi_controls(s.subject);
    note.message_ref = model::MessageRef{s.account_id, s.folder, s.uid};
    notes.push_back(std::move(note));
  }
  return notes;
}

// ---- the center: one connection, one thread, the click actions by notification id ----

struct Center::State {
  std::string address;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  std::once_flag started;
  std::thread thread;

  // Touched on the center's thread only.
  GDBusConnection* bus = nullptr;
  guint action_signal = 0;
  guint closed_signal = 0;
  guint token_signal = 0;
  std::unordered_map<guint32, ClickAction> waiting;
  int calls_in_flight = 0;

  ~State() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs fn on the center's thread.
  void post(std::function<void()> fn) { shell::post_to(context, std::move(fn)); }

  void run() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // Stopping: calls still waiting for their reply complete as cancelled.
    g_cancellable_cancel(cancellable);
    while (calls_in_flight > 0) g_main_context_iteration(context, TRUE);
    disconnect();
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  void disconnect() {
    if (!bus) return;
    g_dbus_connection_signal_unsubscribe(bus, action_signal);
    g_dbus_connection_signal_unsubscribe(bus, closed_signal);
    g_dbus_connection_signal_unsubscribe(bus, token_signal);
    if (!g_dbus_connection_is_closed(bus)) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
    waiting.clear();
  }

  // The connection, made on first use and again after the bus went away; its error text otherwise.
  std::optional<std::string> connect() {
    if (bus && !g_dbus_connection_is_closed(bus)) return std::nullopt;
    disconnect();
    GError* err = nullptr;
    gchar* addr = address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                                  : g_strdup(address.c_str());
    if (addr) {
      bus = g_dbus_connection_new_for_address_sync(
          addr,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(addr);
    }
    if (!bus) {
      std::string text = err ? err->message : "no session bus";
      g_clear_error(&err);
      return text;
    }
    // Subscribed before the first call, so that no signal about a note can come before its subscription.
    action_signal =
        g_dbus_connection_signal_subscribe(bus, SERVICE, SERVICE_IFACE, "ActionInvoked", SERVICE_PATH,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    closed_signal =
        g_dbus_connection_signal_subscribe(bus, SERVICE, SERVICE_IFACE, "NotificationClosed", SERVICE_PATH,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // A server that can hand over the right to raise a window sends it just before the click.
    token_signal =
        g_dbus_connection_signal_subscribe(bus, SERVICE, SERVICE_IFACE, "ActivationToken", SERVICE_PATH,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    return std::nullopt;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<State*>(data);
    guint32 id = 0;
    std::string key;
    if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const gchar* k = nullptr;
      g_variant_get(params, "(u&s)", &id, &k);
      key = k;
    } else if (g_strcmp0(name, "ActivationToken") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const gchar* token = nullptr;
      g_variant_get(params, "(u&s)", &id, &token);
      // Used by the window's next raise, which the click on the note brings.
      if (self->waiting.count(id))
        shell::post_main(
            [token = std::string(token)]() mutable { window::use_activation_token(std::move(token)); });
      return;
    } else if (g_strcmp0(name, "NotificationClosed") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
    } else {
      return;
    }
    auto it = self->waiting.find(id);
    if (it == self->waiting.end()) return;  // a note of someone else, or one already answered
    ClickAction action = std::move(it->second);
    self->waiting.erase(it);
    if (key == ACTION_KEY && action) action();
  }

  struct Call {
    std::shared_ptr<State> state;
    ClickAction action;
  };

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    State& self = *call->state;
    --self.calls_in_flight;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
    if (!reply) {
      if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) report(err->message);
      g_clear_error(&err);
      return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (self.bus == G_DBUS_CONNECTION(source)) self.waiting[id] = std::move(call->action);
  }

  void send(const std::shared_ptr<State>& self, Note note, ClickAction action) {
    if (auto failed = connect()) {
      report(failed->c_str());
      return;
    }
    // D-Bus carries only valid UTF-8; a header in a broken charset is shown with replacement characters.
    const std::string title = text::repair_utf8(note.title);
    const std::string body = escape_body(text::repair_utf8(note.body));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", ACTION_KEY);
    g_variant_builder_add(&actions, "s", ACTION_LABEL);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    GVariant* params = g_variant_new("(susssasa{sv}i)", APP_NAME, guint32{0}, ICON_NAME, title.c_str(),
                                     body.c_str(), &actions, &hints, gint32{-1});
    ++calls_in_flight;
    g_dbus_connection_call(bus, SERVICE, SERVICE_PATH, SERVICE_IFACE, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_reply,
                           new Call{self, std::move(action)});
  }
};

Center::Center(std::string bus_address) : state_(std::make_shared<State>()) {
  state_->address = std::move(bus_address);
}

Center::~Center() {
  if (!state_->thread.joinable()) return;
  g_main_loop_quit(state_->loop);
  state_->thread.join();
}

void Center::show(Note note, ClickAction on_click) {
  std::call_once(state_->started,
                 [this] { state_->thread = std::thread([state = state_.get()] { state->run(); }); });
  state_->post([state = state_, note = std::move(note), action = std::move(on_click)]() mutable {
    state->send(state, std::move(note), std::move(action));
  });
}

Center& center() {
  static Center* process_center = new Center();
  return *process_center;
}

// ---- the shell's side ----

ClickAction click_action(const shell::AppHandle& app, std::optional<model::MessageRef> ref) {
  return [app = app.clone(), ref = std::move(ref)] {
    desktop::show(app);
    if (ref) startup::emit_mail_event(app, model::MailEvent{model::MailEvent::OpenMessage{*ref}});
  };
}

namespace {

bool focused_now() {
  GtkWindow* w = shell::ui().window;
  return w && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_is_active(w);
}

}  // namespace

bool main_window_focused() {
  if (g_main_context_is_owner(g_main_context_default())) return focused_now();
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  shell::post_main([answer] { answer->set_value(focused_now()); });
  try {
    if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return false;
    return future.get();
  } catch (...) {
    return false;  // the main loop dropped the question unanswered
  }
}

}  // namespace notifications

namespace desktop {

void notify(const shell::AppHandle& app, const std::string& account_id,
            std::vector<model::MessageSummary> summaries) {
  auto account = accounts::get(account_id);
  if (!account || !account->notify) return;
  if (notifications::main_window_focused()) return;
  for (auto& note : notifications::notes_for(*account, summaries)) {
    auto action = notifications::click_action(app, note.message_ref);
    notifications::center().show(std::move(note), std::move(action));
  }
}

}  // namespace desktop
