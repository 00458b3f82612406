#include "shell/app.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "shell/bridge.h"
#include "shell/commands/exit.h"
#include "shell/desktop/app_icon.h"
#include "shell/desktop/services.h"
#include "shell/disk.h"
#include "shell/runtime.h"
#include "shell/startup.h"
#include "shell/ui_state.h"
#include "shell/window.h"

namespace shell {

UiState& ui() {
  static UiState state;
  return state;
}

AppHandle app() {
  return AppHandle{};
}

void AppHandle::emit(std::string event, std::string payload_json) const {
  post_main([event = std::move(event), payload = std::move(payload_json)]() mutable {
    if (ui().window) bridge::emit(event, std::move(payload));
  });
}

void AppHandle::show() const {
  post_main([] { window::show(); });
}

void AppHandle::hide() const {
  post_main([] { window::hide(); });
}

namespace {

// What the program hands to the disk before it ends (the window's geometry, its start frame) may wait this
// long after the first exit request; a disk that holds it longer loses it, and the next start removes what
// the write left half-done.
constexpr auto kWriteLimit = std::chrono::seconds(12);

// Every exit request of the program passes here, on the main thread.
void handle_exit_request(std::optional<int> code) {
  static const auto first_request = std::chrono::steady_clock::now();
  commands::ExitRequest request{code};
  // The first request hides the window, which hands its geometry to the disk.
  commands::on_run_event(desktop::services(), request);
  if (request.prevented) return;
  auto& state = ui();
  if (code == commands::RESTART_CODE) {
    state.restart = true;
    state.exit_status = 0;
  } else {
    state.exit_status = code.value_or(0);
  }
  // A restart skips the exit sequence and its hide; a window shown again meanwhile may have moved.
  window::save_state();
  static bool quitting = false;
  if (std::exchange(quitting, true)) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first_request + kWriteLimit -
                                                                          std::chrono::steady_clock::now());
  disk::when_written(std::max(left, std::chrono::milliseconds(0)), [] {
    if (ui().app) g_application_quit(G_APPLICATION(ui().app));
  });
}

// The application could not be built or started: the reason on standard error, status 101.
int start_failed(const std::string& reason) {
  std::fprintf(stderr, "Quenlor Mail konnte nicht gestartet werden: %s\n", reason.c_str());
  return 101;
}

std::vector<std::string> arguments_of(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  g_strfreev(argv);
  return out;
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
  auto args = arguments_of(cmdline);
  auto& state = ui();
  // A launcher on Wayland hands over the right to raise a window: for this start's window, or for the running
  // one that a second launch brings to the front.
  const gchar* token = g_application_command_line_getenv(cmdline, "XDG_ACTIVATION_TOKEN");
  if (token && *token) window::use_activation_token(token);
  if (g_application_command_line_get_is_remote(cmdline) || state.set_up) {
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    startup::on_second_instance(app(), args, cwd ? cwd : "");
    return 0;
  }
  state.set_up = true;
  g_application_hold(G_APPLICATION(state.app));
  if (GdkPixbuf* icon = default_window_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  auto result = startup::setup(app(), args);
  if (!result) {
    const auto& err = result.error();
    state.exit_status = start_failed(err.detail ? *err.detail : err.text());
    g_application_quit(G_APPLICATION(state.app));
    return 101;
  }
  return 0;
}

gboolean on_signal(gpointer) {
  app().request_exit(0);
  return G_SOURCE_CONTINUE;
}

// A launch without a display while an instance runs: the arguments go to that instance as usual. Nothing when
// no instance runs.
std::optional<int> forward_without_display(int argc, char** argv) {
  GApplication* plain = g_application_new("com.quenlor.mail", G_APPLICATION_HANDLES_COMMAND_LINE);
  std::optional<int> status;
  if (g_application_register(plain, nullptr, nullptr) && g_application_get_is_remote(plain))
    status = g_application_run(plain, argc, argv);
  g_object_unref(plain);
  return status;
}

}  // namespace

void AppHandle::request_exit(std::optional<int> code) const {
  post_main([code] { handle_exit_request(code); });
}

int run(int argc, char** argv) {
  auto& state = ui();
  for (int i = 0; i < argc; ++i) state.argv.emplace_back(argv[i]);
#ifdef QUENLOR_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") state.automation = true;
#endif
  g_set_prgname("quenlor-mail");
  g_set_application_name("Quenlor Mail");

  // Without a display the program cannot start; a second launch can still hand its arguments over.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (auto forwarded = forward_without_display(argc, argv)) return *forwarded;
    const char* display = std::getenv("DISPLAY");
    return start_failed(std::string("cannot open display: ") + (display ? display : ""));
  }

  // The web process starts while the program registers and sets up; no page is served before that.
  window::start_view();

  state.app = gtk_application_new("com.quenlor.mail", GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                                        G_APPLICATION_SEND_ENVIRONMENT));
  g_signal_connect(state.app, "command-line", G_CALLBACK(on_command_line), nullptr);
  GError* registration = nullptr;
  if (!g_application_register(G_APPLICATION(state.app), nullptr, &registration)) {
    std::string text = registration && registration->message ? registration->message : "registration failed";
    g_clear_error(&registration);
    return start_failed(text);
  }
  // A desktop logout or a kill asks for the same orderly exit as the window's close button.
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_unix_signal_add(SIGHUP, on_signal, nullptr);

  const int loop_status = g_application_run(G_APPLICATION(state.app), argc, argv);
  if (!state.set_up) return loop_status;  // a second launch: its arguments went to the running instance

  if (state.restart) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(state.app)))
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    std::vector<char*> args;
    for (auto& a : state.argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    // Inside an AppImage this executable belongs to the mounted image, which an update has replaced on disk:
    // the restart runs the image file itself, so the new version starts.
    const char* image = std::getenv("APPIMAGE");
    if (image && *image && ::access(image, X_OK) == 0) execv(image, args.data());
    execv("/proc/self/exe", args.data());
    std::perror("[restart] execv");
  }
  return state.exit_status;
}

}  // namespace shell
