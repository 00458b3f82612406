// The Secret Service for the secret-store tests: the session bus's own when it has one, or a private
// gnome-keyring on a private D-Bus daemon started for this test process (HOME and XDG_RUNTIME_DIR in a fresh
// 0700 directory, the keyring unlocked with a password on standard input). A private keyring must be set up
// before anything in the process touches the session bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace keyring {

// Whether `name` has an owner on the bus at `address`. A connection of its own: the process's shared session
// connection must not be made before a private bus is in place.
inline bool has_owner(const std::string& address, const char* name) {
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

inline bool session_has_secret_service() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return addr && *addr && has_owner(addr, "org.freedesktop.secrets");
}

// A private bus with an unlocked gnome-keyring; the process's DBUS_SESSION_BUS_ADDRESS points at it.
class Private {
 public:
  // Empty when it could be started; otherwise why not.
  std::string start() {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlor-keyring-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "no temporary directory";
    dir_ = tmpl;
    const auto run = dir_ / "run";
    std::filesystem::create_directories(run);
    ::chmod(dir_.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    const std::string address = "unix:path=" + (dir_ / "bus").string();

    // The daemon reads the standard session configuration but never activates services: an activated
    // keyring would be a second, locked one.
    const auto conf = dir_ / "bus.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return "cannot write the bus configuration";
    std::fprintf(f,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                 address.c_str());
    std::fclose(f);
    bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile"},
                     {}, nullptr);
    if (bus_pid_ <= 0) return "dbus-daemon did not start";
    if (!wait_for([&] { return std::filesystem::exists(dir_ / "bus"); })) return "dbus-daemon did not listen";

    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + run.string(),
                                          "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                          "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                          "DBUS_SESSION_BUS_ADDRESS=" + address};
    const std::string password = "keyring-test-password";
    keyring_pid_ =
        spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
              &password);
    if (keyring_pid_ <= 0) return "gnome-keyring-daemon did not start";
    if (!wait_for([&] { return has_owner(address, "org.freedesktop.secrets"); }))
      return "gnome-keyring-daemon did not take org.freedesktop.secrets";
    return {};
  }

  ~Private() {
    for (pid_t pid : {keyring_pid_, bus_pid_})
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

 private:
  template <class F>
  static bool wait_for(F ready) {
    for (int i = 0; i < 200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Starts a child with extra environment entries; `input` (when given) is written to its standard input,
  // which is then closed. Its output goes to a log in the directory.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const std::string* input) {
    int in[2] = {-1, -1};
    if (input && ::pipe(in) != 0) return -1;
    const auto log = (dir_ / (std::filesystem::path(argv[0]).filename().string() + ".log")).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (input) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
      }
      if (FILE* out = std::fopen(log.c_str(), "w")) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(out), 2);
      }
      for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (input) {
      ::close(in[0]);
      if (pid > 0) {
        [[maybe_unused]] auto n = ::write(in[1], input->data(), input->size());
      }
      ::close(in[1]);
    }
    return pid;
  }

  std::filesystem::path dir_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

// A test suite with a Secret Service (the session's own, or a private keyring) and a scratch data root of its
// own. Derived suites call start(prefix) from SetUpTestSuite, stop() from TearDownTestSuite, and skip in
// SetUp when why_ is not empty.
class Suite : public ::testing::Test {
 protected:
  static void start(const std::string& prefix) {
    if (!session_has_secret_service()) {
      keyring_ = new Private;
      why_ = keyring_->start();
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    store::ROOT.set(root_);
  }
  static void stop() {
    delete keyring_;
    keyring_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static inline Private* keyring_ = nullptr;
  static inline std::string why_;
  static inline std::filesystem::path root_;
};

}  // namespace keyring
