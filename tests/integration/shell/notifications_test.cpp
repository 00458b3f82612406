// Notifications against a real notification service on a private bus: python3-dbusmock's notification daemon
// records every Notify call and emits ActionInvoked and NotificationClosed on request.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "shell/desktop/notifications.h"
#include "store/accounts.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a sign; the limit only ends a wait whose sign never comes, and is long enough for a busy machine
// (a Python service on a loaded machine takes many seconds to start).
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 120s) {
  // The deadline is fixed once, so the total wait stays near `limit` however long each `ready()`
  // call takes; the sign is polled every 10 ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a sign that came during the final sleep still counts.
  return ready();
}

// Returns the child's pid to the parent, or -1 when fork fails, which `stop` then ignores. The
// child never returns: it runs `argv[0]` as an absolute path without a PATH search, or ends with
// status 127.
pid_t spawn(const std::vector<std::string>& argv, const std::string& bus, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both standard output and standard error of the child go to `log`, which is emptied first;
    // the child keeps the parent's streams if the file cannot be opened.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // An empty `bus` leaves the environment alone. The bus daemon itself is started this way,
    // since it has no bus to join.
    if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Safe to call twice or on a pid that never started: only a positive pid is signalled and reaped,
// and `pid` is then reset to -1.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A private bus without service activation, and the mock notification daemon on it.
class Desktop {
 public:
  // Returns an empty string when the bus and the mock are ready, else the reason they are not,
  // which the caller reports as a skip or a failure.
  std::string start() {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/python3"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
      return "python3-dbusmock is missing";
    // `mkdtemp` replaces the XXXXXX in place, so the string's own buffer is passed and then holds
    // the directory's name.
    std::string tmpl = (fs::temp_directory_path() / "quenlor-notify-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "no temporary directory";
    dir_ = tmpl;
    address_ = "unix:path=" + (dir_ / "bus").string();
    // The configuration names no service directory, so nothing is started on demand; the only
    // owner of the notification name is the mock started below.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_pid_ = spawn(
        {"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
        "", dir_ / "bus.log");
    // The socket file appears only once the daemon listens, so connecting before it exists would
    // fail.
    if (!eventually([&] { return fs::exists(dir_ / "bus"); })) return "dbus-daemon did not listen";
    GError* err = nullptr;
    // MESSAGE_BUS_CONNECTION makes GIO register with the bus, so this connection gets a unique
    // name and can call other peers by their well-known names.
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      // The message is copied before the error is freed.
      std::string text = err->message;
      g_clear_error(&err);
      return text;
    }
    return start_mock();
  }

  // Takes the address from `start`, so it runs only after it; `stop_mock` followed by `start_mock`
  // gives a fresh daemon with an empty call record.
  std::string start_mock() {
    mock_pid_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"}, address_,
                      dir_ / "mock.log");
    // Its name on the bus is the sign; a mock that ended instead will never give it.
    bool ended = false;
    eventually([&] {
      // With WNOHANG, a return value equal to the pid means the child has already ended and has
      // now been reaped.
      ended = ::waitpid(mock_pid_, nullptr, WNOHANG) == mock_pid_;
      return ended || has_service();
    });
    // The pid was reaped above, so it is cleared to keep `stop` from signalling or waiting on it
    // again.
    if (ended) mock_pid_ = -1;
    if (ended || !has_service()) {
      // The mock's own output is the only explanation available, so it becomes part of the reason.
      std::ifstream log(dir_ / "mock.log");
      std::stringstream text;
      text << log.rdbuf();
      return "the mock notification daemon did not start: " + text.str();
    }
    return {};
  }
  void stop_mock() {
    stop(mock_pid_);
    // Waits until the bus has dropped the name, so a test that follows sees no notification
    // service.
    eventually([&] { return !has_service(); });
  }

  // The mock is stopped and the connection closed before the bus goes away, and the directory with
  // the socket and logs is removed last.
  ~Desktop() {
    stop(mock_pid_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    stop(bus_pid_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  const std::string& address() const { return address_; }

  bool has_service() {
    // A failed call leaves `owned` false, so a bus that does not answer counts as having no
    // service.
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"));
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    return owned;
  }

  // The arguments of every Notify call so far, in order.
  std::vector<GVariant*> notify_calls() {
    std::vector<GVariant*> out;
    GVariant* r = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"));
    if (!r) return out;
    GVariant* calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      // Each recorded call is a pair of a timestamp and the argument array; only child 1, the
      // arguments, is kept.
      GVariant* call = g_variant_get_child_value(calls, i);
      GVariant* args = g_variant_get_child_value(call, 1);
      out.push_back(args);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
    return out;
  }
  std::size_t notify_count() {
    auto calls = notify_calls();
    for (auto* c : calls) g_variant_unref(c);
    return calls.size();
  }
  // Argument `index` of a recorded call, as a string or its printed form.
  static std::string arg(GVariant* args, gsize index) {
    GVariant* v = g_variant_get_child_value(args, index);
    GVariant* inner =
        g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(v) : g_variant_ref(v);
    std::string text;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) {
      text = g_variant_get_string(inner, nullptr);
    } else {
      gchar* printed = g_variant_print(inner, TRUE);
      text = printed;
      g_free(printed);
    }
    g_variant_unref(inner);
    g_variant_unref(v);
    return text;
  }

  void action_invoked(guint32 id, const char* key) {
    emit("ActionInvoked", "us", {g_variant_new_uint32(id), g_variant_new_string(key)});
  }
  void closed(guint32 id, guint32 reason) {
    emit("NotificationClosed", "uu", {g_variant_new_uint32(id), g_variant_new_uint32(reason)});
  }

 private:
  // Any error is dropped and nullptr returned, so callers treat a failed call as "no answer". Each
  // call waits at most 5000 ms.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest, path, iface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_clear_error(&err);
    return r;
  }
  // The mock's EmitSignal takes the interface, the signal name, its D-Bus signature and the values
  // as an array of variants, so the signature must match `values`.
  void emit(const char* name, const char* signature, std::vector<GVariant*> values) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    for (auto* v : values) g_variant_builder_add(&args, "v", v);
    GVariant* r =
        call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
             "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", name, signature, &args));
    // Being a gtest assertion in a void function, a failure here ends only this helper; the test
    // then goes on without the signal.
    ASSERT_NE(r, nullptr) << "EmitSignal " << name;
    g_variant_unref(r);
  }

  fs::path dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t mock_pid_ = -1;
  GDBusConnection* conn_ = nullptr;
};

// A missing tool or service skips the test, unless `peers::required()` is true, in which case the
// same reason fails it.
#define DESKTOP_OR_SKIP(d)                      \
  do {                                          \
    if (auto why = (d).start(); !why.empty()) { \
      if (peers::required()) FAIL() << why;     \
      GTEST_SKIP() << why;                      \
    }                                           \
  } while (0)

// Standard error of this process goes to a file while it lives.
class StderrFile {
 public:
  StderrFile() : path_(fs::temp_directory_path() / ("quenlor-notify-err-" + std::to_string(::getpid()))) {
    // Flushed first, so text buffered before the swap does not end up in the file, nor file text
    // on the terminal.
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  std::vector<std::string> lines() const {
    // Flushed so that text still in the stdio buffer is counted.
    std::fflush(stderr);
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

notifications::Note note(std::string title, std::string body) {
  // The third member stays empty.
  return {std::move(title), std::move(body), {}};
}

TEST(ShellNotificationsDbus, NotifyCarriesTheFixedValuesAndTheEscapedBody) {
  Desktop desktop;
  DESKTOP_OR_SKIP(desktop);
  notifications::Center center(desktop.address());
  // Only the body is expected to be escaped, while the title passes as given. An existing entity
  // is escaped again, so "&amp;" arrives as "&amp;amp;".
  center.show(note("Bea & <Co>", "Tom & Jerry <3> &amp;"), [] {});
  ASSERT_TRUE(eventually([&] { return desktop.notify_count() == 1; }));
  auto calls = desktop.notify_calls();
  GVariant* args = calls[0];
  // Positions follow the Notify method: application name, id to replace, icon, summary, body,
  // actions, hints and expiry; an expiry of -1 leaves the time to the server.
  EXPECT_EQ(Desktop::arg(args, 0), "Quenlor Mail");
  EXPECT_EQ(Desktop::arg(args, 1), "uint32 0");
  EXPECT_EQ(Desktop::arg(args, 2), "quenlor-mail");
  EXPECT_EQ(Desktop::arg(args, 3), "Bea & <Co>");
  EXPECT_EQ(Desktop::arg(args, 4), "Tom &amp; Jerry &lt;3&gt; &amp;amp;");
  // The actions list holds pairs of key and label; the key "default" is the one the click test
  // relies on.
  EXPECT_EQ(Desktop::arg(args, 5), "['default', '\u00d6ffnen']");
  EXPECT_EQ(Desktop::arg(args, 6), "@a{sv} {}");
  EXPECT_EQ(Desktop::arg(args, 7), "-1");
  for (auto* c : calls) g_variant_unref(c);

  // A subject in a broken charset still gives a notification.
  center.show(note("Gr\xfc\xdf",
                   "Gr\xfc\xdf"
                   "e"),
              [] {});
  ASSERT_TRUE(eventually([&] { return desktop.notify_count() == 2; }));
  calls = desktop.notify_calls();
  EXPECT_EQ(Desktop::arg(calls[1], 3), "Gr\ufffd\ufffd");
  EXPECT_EQ(Desktop::arg(calls[1], 4), "Gr\ufffd\ufffde");
  for (auto* c : calls) g_variant_unref(c);
}

TEST(ShellNotificationsDbus, OnlyTheDefaultActionOfTheNotesOwnIdRunsTheClickOnce) {
  Desktop desktop;
  DESKTOP_OR_SKIP(desktop);
  notifications::Center center(desktop.address());
  // Atomics, because the test thread reads the counters while the center's handlers may run on
  // another thread.
  std::atomic<int> clicked[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i)
    center.show(note("n" + std::to_string(i), "b"), [&clicked, i] { ++clicked[i]; });
  ASSERT_TRUE(eventually([&] { return desktop.notify_count() == 3; }));
  // The mock numbers its notifications 1, 2, 3 in the order of the calls, which is the order of show.
  desktop.action_invoked(99, "default");  // someone else's notification
  desktop.closed(2, 2);                   // dismissed
  desktop.action_invoked(2, "default");   // too late: the close ended the wait
  desktop.action_invoked(3, "other");     // not the default action
  desktop.action_invoked(3, "default");
  desktop.action_invoked(1, "default");
  // Only note 1 is waited for; notes 2 and 3 must stay at zero, which a wait cannot show, and the
  // final fresh note settles them.
  ASSERT_TRUE(eventually([&] { return clicked[0].load() == 1; }));
  desktop.action_invoked(1, "default");  // a second click on the same id runs nothing
  // Signals arrive in order on one connection: a fresh note's click proves the ones before it were handled.
  std::atomic<int> last{0};
  center.show(note("last", "b"), [&] { ++last; });
  ASSERT_TRUE(eventually([&] { return desktop.notify_count() == 4; }));
  desktop.action_invoked(4, "default");
  ASSERT_TRUE(eventually([&] { return last.load() == 1; }));
  EXPECT_EQ(clicked[0].load(), 1);
  EXPECT_EQ(clicked[1].load(), 0);
  EXPECT_EQ(clicked[2].load(), 0);
}

TEST(ShellNotificationsDbus, WithoutServiceOrBusEachNoteWritesOneLineAndNeverClicks) {
  Desktop desktop;
  DESKTOP_OR_SKIP(desktop);
  // With the name released, the first center reaches a bus that has no notification service.
  desktop.stop_mock();
  std::atomic<int> clicked{0};
  StderrFile err;
  {
    notifications::Center no_service(desktop.address());
    // A socket path that does not exist gives a center that has no bus at all.
    notifications::Center no_bus("unix:path=/nonexistent/quenlor-notify-bus");
    for (auto* c : {&no_service, &no_bus})
      for (int i = 0; i < 2; ++i) c->show(note("t", "b"), [&] { ++clicked; });
    // The centers live only in this scope, so any line they write as they are destroyed is also
    // counted below.
    ASSERT_TRUE(eventually([&] { return err.lines().size() >= 4; }));
  }
  const auto lines = err.lines();
  // Exactly one line per note: a second line, a click, or a retry would change this count.
  ASSERT_EQ(lines.size(), 4u);
  int unknown_service = 0;
  for (const auto& line : lines) {
    // `rfind` at position 0 tests that the line starts with the prefix.
    EXPECT_EQ(line.rfind("[notify] ", 0), 0u) << line;
    // Only the two notes sent over a live bus can name the missing service; the two without a bus
    // fail before any name is involved.
    if (line.find("org.freedesktop.Notifications") != std::string::npos) ++unknown_service;
  }
  EXPECT_EQ(unknown_service, 2);
  EXPECT_EQ(clicked.load(), 0);
}

// The sink as the watcher calls it: the account's switch decides; the window "main" does not exist here,
// which counts as not focused.
TEST(ShellNotificationsDbus, TheSinkFollowsTheAccountsSwitch) {
  Desktop desktop;
  DESKTOP_OR_SKIP(desktop);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().c_str(), 1);
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  std::string tmpl = (fs::temp_directory_path() / "quenlor-notify-data-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  // Accounts are saved under a fresh directory, so no earlier data changes which switches apply.
  store::ROOT.set(tmpl);
  model::Account on, off;
  on.id = "on";
  on.email = "on@quenlor.test";
  off.id = "off";
  off.email = "off@quenlor.test";
  // `on` keeps the default switch, and "gone" below has no saved account at all.
  off.notify = false;
  ASSERT_TRUE(accounts::save({on, off}));
  // The focus question is answered at once on the thread that owns the main context.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));

  auto batch = [](const std::string& account, int n) {
    std::vector<model::MessageSummary> out;
    for (int i = 1; i <= n; ++i) {
      model::MessageSummary s;
      s.account_id = account;
      s.folder = "INBOX";
      s.uid = static_cast<std::uint32_t>(i);
      s.subject = "subject " + std::to_string(i);
      s.from = model::Address{"Sender " + std::to_string(i), "s@example.org"};
      out.push_back(s);
    }
    return out;
  };
  const auto app = shell::app();
  // Neither this batch nor the next may produce a note: one has its switch off, and the other has
  // no account.
  desktop::notify(app, "off", batch("off", 2));
  desktop::notify(app, "gone", batch("gone", 2));
  // Four messages give one summary note, titled with the count and carrying the account's address
  // as its body.
  desktop::notify(app, "on", batch("on", 4));
  // Two messages give one note each, with the sender's name as title and the subject as body.
  desktop::notify(app, "on", batch("on", 2));
  // Notes travel in order: had the first two batches given a note, it would be among the first three calls.
  ASSERT_TRUE(eventually([&] { return desktop.notify_count() >= 3; }));
  auto calls = desktop.notify_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Desktop::arg(calls[0], 3), "4 new emails");
  EXPECT_EQ(Desktop::arg(calls[0], 4), "on@quenlor.test");
  EXPECT_EQ(Desktop::arg(calls[1], 3), "Sender 1");
  EXPECT_EQ(Desktop::arg(calls[1], 4), "subject 1");
  EXPECT_EQ(Desktop::arg(calls[2], 3), "Sender 2");
  for (auto* c : calls) g_variant_unref(c);
  g_main_context_release(g_main_context_default());
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
