// A desktop for the command layer's tests: it records what the commands asked of it and answers dialogs
// with what the test set up. Header only; safe from any thread.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "shell/commands/desktop.h"

namespace shelltest {

// Each override notes a line in asked_ and then answers from what the answer_ setters stored.
// Until a setter runs, confirm says no, and the other calls hand back an empty optional.
class FakeDesktop final : public commands::Desktop {
 public:
  // What the commands asked for, in order ("theme dark", "unread 3", "hide", "exit 0", "open https://x",
  // "confirm Delete?|Yes|No", "open files", "save name.pdf", "open file /tmp/x", "autostart on", …).
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so a test can read it while a command task is still
    // noting.
    return asked_;
  }
  // The answers the next dialogs and tools give.
  void answer_confirm(bool yes) {
    // The stored answer is never cleared by use: it holds for every later dialog until set again.
    with([&] { confirm_ = yes; });
  }
  void answer_open_files(std::optional<std::vector<files::Picked>> picked) {
    with([&] { picked_ = std::move(picked); });
  }
  void answer_save(std::optional<files::Picked> chosen) {
    with([&] { chosen_ = std::move(chosen); });
  }
  void answer_open_file(std::optional<std::string> failure) {
    with([&] { open_failure_ = std::move(failure); });
  }
  void answer_autostart(std::optional<std::string> failure) {
    with([&] { autostart_failure_ = std::move(failure); });
  }
  void queue_mailto(std::string link) {
    with([&] { mailto_.push_back(std::move(link)); });
  }

  void apply_theme(std::string_view theme) override { note("theme " + std::string(theme)); }
  void set_unread(std::int64_t count) override { note("unread " + std::to_string(count)); }
  void announce(std::string text, bool alert) override { note((alert ? "alert " : "announce ") + text); }
  void hide() override { note("hide"); }
  void request_exit(int code) override { note("exit " + std::to_string(code)); }
  void open_external(const std::string& url) override { note("open " + url); }
  std::vector<std::string> take_mailto() override {
    std::lock_guard lock(mutex_);
    // std::exchange hands out the queued links and leaves the queue empty, so each link is taken
    // once.
    return std::exchange(mailto_, {});
  }
  std::future<bool> confirm(std::string text, std::string ok, std::string cancel) override {
    note("confirm " + text + "|" + ok + "|" + cancel);
    std::promise<bool> p;
    // The future is ready before it is returned, so a command waiting on it goes on at once; note
    // and the read of confirm_ are two separate locked steps.
    p.set_value(with([&] { return confirm_; }));
    return p.get_future();
  }
  std::future<std::optional<std::vector<files::Picked>>> open_files() override {
    note("open files");
    std::promise<std::optional<std::vector<files::Picked>>> p;
    p.set_value(with([&] { return picked_; }));
    return p.get_future();
  }
  void save_file(std::string suggested_name,
                 std::function<void(std::optional<files::Picked>)> done) override {
    note("save " + suggested_name);
    // done runs on the caller's thread before save_file returns.
    done(with([&] { return chosen_; }));
  }
  void open_file(std::string path, std::function<void(std::optional<std::string>)> done) override {
    note("open file " + path);
    done(with([&] { return open_failure_; }));
  }
  std::optional<std::string> set_autostart(bool enabled) override {
    note(enabled ? "autostart on" : "autostart off");
    return with([&] { return autostart_failure_; });
  }
  bool is_default_mail_client() override {
    note("is default");
    // Always false, while make_default_mail_client always reports success.
    return false;
  }
  bool make_default_mail_client() override {
    note("make default");
    return true;
  }

 private:
  template <class F>
  std::invoke_result_t<F> with(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }
  void note(std::string what) {
    with([&] { asked_.push_back(std::move(what)); });
  }

  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::vector<std::string> mailto_;
  // False by default, so a dialog the test never answered counts as "no".
  bool confirm_ = false;
  std::optional<std::vector<files::Picked>> picked_;
  std::optional<files::Picked> chosen_;
  std::optional<std::string> open_failure_;
  std::optional<std::string> autostart_failure_;
};

}  // namespace shelltest
