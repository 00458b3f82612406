#include "shell/bridge.h"

#include <jsc/jsc.h>
#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "records/json.h"
#include "shell/app.h"
#include "shell/bootstrap.h"
#include "shell/commands/dispatch.h"
#include "shell/commands/exit.h"
#include "shell/config.h"
#include "shell/desktop/services.h"
#include "shell/disk.h"
#include "shell/first_frame.h"
#include "shell/runtime.h"
#include "shell/ui_state.h"
#include "shell/updater/updater.h"
#include "store/start_screen.h"

namespace bridge {

namespace {

constexpr std::size_t kMaxQueued = 512;

struct PageEvents {
  std::set<std::pair<std::string, std::uint64_t>> listeners;  // (event, listener id) of the current page
  std::deque<std::pair<std::string, std::string>> queued;     // (event, payload) nobody listened for yet
  bool loaded_once = false;                                   // the first page has started loading
};

PageEvents& page() {
  static PageEvents p;
  return p;
}

bool listened(const std::string& event) {
  auto& l = page().listeners;
  auto it = l.lower_bound({event, 0});
  return it != l.end() && it->first == event;
}

void deliver(const std::string& event, const std::string& payload) {
  WebKitWebView* view = shell::ui().view;
  if (!view) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  const std::string body =
      "const f = window." + std::string(bootstrap::DELIVER) + "; if (f) f(event, payload);";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_builder_end(&b), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// What may wait for a page that does not listen yet: the announcements the page takes up when it starts
// (mailto links; a damaged file kept aside at start; new mail, changed folders and a message to open, from
// the watchers and notifications that run while the page loads). Everything else that nobody hears is
// dropped: a file dropped without a composer must not be attached to the next one, a tray command must not
// act later by itself, and the progress or outcome of an operation belongs to the page that started it.
bool may_wait(const std::string& event, const std::string& payload) {
  if (event == "mailto" || event == "kept-aside") return true;
  if (event != "mail-event") return false;
  const auto value = json::parse(payload);
  const json::Value* type = value ? value->find("type") : nullptr;
  if (!type || !type->is_string()) return false;
  const std::string& t = type->as_string();
  return t == "newMail" || t == "folderChanged" || t == "openMessage";
}

void flush_queued(const std::string& event) {
  auto& q = page().queued;
  for (auto it = q.begin(); it != q.end();) {
    if (it->first == event) {
      deliver(it->first, it->second);
      it = q.erase(it);
    } else {
      ++it;
    }
  }
}

// The answer of an accepted call goes to the page the way events do: as data, in a call of the bootstrap's
// settle function with the call's id. The engine drops its script context after 10 s without messages and
// makes the next message's values in a new one; a value or context the program kept past its own message
// handler (for an answer seconds later, behind a slow disk or a slow server) would belong to a context the
// engine has let go of, and freeing it crashes the engine. So nothing of the engine's script objects outlives
// the handler: the handler answers the message itself at once, and the result follows as text.
void settle(const std::string& call, bool ok, const std::string& text) {
  WebKitWebView* view = shell::ui().view;
  if (!view) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "call", g_variant_new_string(call.c_str()));
  g_variant_builder_add(&b, "{sv}", "outcome", g_variant_new_string(ok ? "ok" : "error"));
  g_variant_builder_add(&b, "{sv}", "text", g_variant_new_string(text.c_str()));
  const std::string body =
      "const f = window." + std::string(bootstrap::SETTLE) + "; if (f) f(call, outcome, text);";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_builder_end(&b), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// A reply travels as one string into the page, which parses it. In ASCII only it is an 8-bit string on both
// sides: the main thread's conversion, the copy to the web process and the page's parse each handle half the
// bytes they would for a string with one character outside Latin-1 (a 1 MB list took about twice as long).
// The escaping runs where the reply was made, not on the main thread.
dispatch::Resolver resolver_for(std::string call) {
  return dispatch::Resolver([call = std::move(call)](bool ok, std::string text) {
    if (ok) text = json::ascii(text);
    shell::post_main([call, ok, text = std::move(text)] { settle(call, ok, text); });
  });
}

// Refuses a message in its own handler: the error travels as text, no script value is made.
gboolean refuse(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
  return TRUE;
}

std::optional<std::string> text_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::uint64_t> id_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || v->kind() != json::Value::Kind::Unsigned) return std::nullopt;
  return v->as_unsigned();
}

// The updater's calls block on the network and the disk: they run on the blocking pool and answer from there.
void updater_service(const std::string& cmd, const json::Value& args, dispatch::Resolver& r) {
  const auto rid = id_arg(args, "rid");
  const auto timeout = id_arg(args, "timeout");
  if (cmd != "plugin:updater|check" && !rid) return r.reject("invalid args for command `" + cmd + "`");
  asio::post(shell::blocking_pool(), [cmd, rid, timeout, r = std::move(r)]() mutable {
    auto& service = updater::shared();
    auto progress = [](const updater::Progress& p) {
      shell::app().emit("updater-download", updater::progress_json(p));
    };
    auto finish = [&r](const updater::Status& s) { s ? r.resolve("null") : r.reject(s.error()); };
    if (cmd == "plugin:updater|check") {
      auto found = service.check(std::chrono::milliseconds(timeout.value_or(0)));
      return found ? r.resolve(*found) : r.reject(found.error());
    }
    if (cmd == "plugin:updater|download") return finish(service.download(*rid, progress));
    if (cmd == "plugin:updater|install") return finish(service.install(*rid));
    if (cmd == "plugin:updater|download_and_install") {
      if (updater::bundle_type() != "appimage")
        return finish(service.install(*rid));  // refuses before downloading
      auto downloaded = service.download(*rid, progress);
      return finish(downloaded ? service.install(*rid) : downloaded);
    }
    r.reject("Command " + cmd + " is not available in this build");
  });
}

// One call of a shell service that the permission check admitted.
void shell_service(const std::string& cmd, const json::Value& args, dispatch::Resolver& r) {
  if (cmd == "plugin:event|listen") {
    auto event = text_arg(args, "event");
    auto id = id_arg(args, "id");
    if (!event || !id) return r.reject("invalid args for command `" + cmd + "`");
    page().listeners.insert({*event, *id});
    r.resolve(std::to_string(*id));
    flush_queued(*event);
    return;
  }
  if (cmd == "plugin:event|unlisten") {
    auto event = text_arg(args, "event");
    auto id = id_arg(args, "id");
    if (!event || !id) return r.reject("invalid args for command `" + cmd + "`");
    page().listeners.erase({*event, *id});
    return r.resolve("null");
  }
  if (cmd == "plugin:event|emit") {
    // The events the page emits to the shell: the start screen it shows, kept for the next start, and its
    // word on the picture of the last screen (its live list is drawn; it shows a screen worth keeping or
    // not).
    auto event = text_arg(args, "event");
    const json::Value* payload = args.is_object() ? args.find("payload") : nullptr;
    if (event && *event == "start-frame" && payload && payload->is_string()) {
      return r.resolve(first_frame::page_said(payload->as_string()) ? "true" : "false");
    }
    if (!event || *event != "start-screen" || !payload)
      return r.reject("invalid args for command `" + cmd + "`");
    std::string text = json::write(*payload);
    // Saved in turn with the removals of the start frame that reports before it asked for. A save that a
    // later readable report waits behind is left out: on a slow disk each one takes seconds, and only the
    // last screen counts.
    static std::atomic<std::uint64_t> latest{0};
    std::uint64_t report = 0;
    if (auto screen = start_screen::parse(text)) {
      first_frame::screen_reported(json::write(*screen));
      report = ++latest;
    }
    disk::run([text = std::move(text), r = std::make_shared<dispatch::Resolver>(std::move(r)), report] {
      if (report == 0 || report == latest.load()) {
        auto kept = start_screen::save(text);
        // A screen of an account removed meanwhile is not kept, and that is no fault.
        if (!kept && kept.error().code != error::Code::NoAccount)
          std::fprintf(stderr, "[store] start screen: %s\n", kept.error().detail.value_or("").c_str());
      }
      r->resolve("null");
    });
    return;
  }
  if (cmd == "plugin:app|version") return r.resolve(json::write(std::string(config::VERSION)));
  if (cmd == "plugin:app|name") return r.resolve(json::write(std::string(config::PRODUCT_NAME)));
  if (cmd == "plugin:app|identifier") return r.resolve(json::write(std::string(config::IDENTIFIER)));
  if (cmd == "plugin:app|bundle_type") {
    // Only an AppImage can replace itself; other packages are updated by their package manager.
    const auto kind = updater::bundle_type();
    return r.resolve(kind.empty() ? "null" : json::write(kind));
  }
  if (cmd.rfind("plugin:updater|", 0) == 0) return updater_service(cmd, args, r);
  if (cmd == "plugin:resources|close") {
    // The updater's handles are the only resources the shell hands out.
    auto rid = id_arg(args, "rid");
    if (!rid) return r.reject("invalid args for command `" + cmd + "`");
    auto closed = updater::shared().close(*rid);
    return closed ? r.resolve("null") : r.reject(closed.error());
  }
  if (cmd == "plugin:process|restart") {
    r.resolve("null");
    shell::app().request_exit(commands::RESTART_CODE);
    return;
  }
  r.reject("Command " + cmd + " is not available in this build");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Calls are taken only from the top frame of the window "main" while it shows the interface's own origin:
  // the bootstrap script there sends the key with every call; a subframe sees the handler but not the key.
  // What is refused here is refused in the message's own answer; an accepted call is answered at once with
  // nothing, and its result follows by its id.
  WebKitWebView* view = shell::ui().view;
  bool own = view && is_own_origin(webkit_web_view_get_uri(view));
  if (!jsc_value_is_string(value)) return refuse(reply, "malformed call");
  gchar* raw = jsc_value_to_string(value);
  auto message = json::parse(raw ? raw : "");
  g_free(raw);
  const json::Value* cmd_value = message ? message->find("cmd") : nullptr;
  if (!cmd_value || !cmd_value->is_string()) return refuse(reply, "malformed call");
  const std::string cmd = cmd_value->as_string();
  const json::Value* key = message->find("key");
  own = own && key && key->is_string() && key->as_string() == bootstrap::key();
  const json::Value* args = message->find("args");
  json::Value arguments = args ? *args : json::Value(json::Value::Object{});

  const bool plugin = cmd.rfind("plugin:", 0) == 0;
  if (plugin ? !config::shell_command_permitted(cmd, "main", own) : !own)
    return refuse(reply, "Command " + cmd + " not allowed");
  const json::Value* call_value = message->find("call");
  if (!call_value || !call_value->is_string() || call_value->as_string().empty())
    return refuse(reply, "malformed call");

  JSCValue* accepted = jsc_value_new_undefined(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, accepted);
  g_object_unref(accepted);

  dispatch::Resolver r = resolver_for(call_value->as_string());
  if (plugin) {
    shell_service(cmd, arguments, r);
    return TRUE;
  }
  dispatch::Call call{cmd, std::move(arguments), std::move(r)};
  if (!dispatch::dispatch_command(call, desktop::services()))
    call.resolver.reject(dispatch::not_found_text(cmd));
  return TRUE;
}

}  // namespace

bool is_own_origin(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool own = scheme && host && config::APP_SCHEME == scheme && config::APP_HOST == host &&
                   g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return own;
}

void attach(WebKitWebView*, WebKitUserContentManager* manager) {
  const std::string source(bootstrap::script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  const std::string name(bootstrap::HANDLER);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), nullptr);
}

void emit(const std::string& event, std::string payload_json) {
  if (listened(event)) {
    deliver(event, payload_json);
    return;
  }
  if (!may_wait(event, payload_json)) return;
  auto& q = page().queued;
  if (q.size() >= kMaxQueued) q.pop_front();
  q.emplace_back(event, std::move(payload_json));
}

void page_reset() {
  auto& p = page();
  p.listeners.clear();
  // What waited for the first page is kept until it listens (its load may start after the first events);
  // a later load is a new page that starts afresh.
  if (p.loaded_once) p.queued.clear();
  p.loaded_once = true;
}

}  // namespace bridge
