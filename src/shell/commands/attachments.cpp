#include <filesystem>
#include <mutex>

#include "mail/attach.h"
#include "net/runtime.h"
#include "shell/commands/commands.h"
#include "store/drafts.h"

namespace commands {
namespace {
// An answer that the main thread gives later (a dialog closed, the desktop asked to open a file). The waiting
// task holds no thread meanwhile.
template <class T>
class MainAnswer {
 public:
  void give(T value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
    }
    ready_.set();
  }
  asio::awaitable<T> take() {
    co_await ready_.wait();
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  net::Event ready_;
  std::mutex mutex_;
  std::optional<T> value_;
};

// The desktop's opener for mail::open_attachment.
asio::awaitable<std::optional<std::string>> open_with_desktop(Desktop& desktop, std::filesystem::path file) {
  auto answer = std::make_shared<MainAnswer<std::optional<std::string>>>();
  desktop.open_file(file.string(),
                    [answer](std::optional<std::string> failed) { answer->give(std::move(failed)); });
  co_return co_await answer->take();
}
}  // namespace

// The account's session is held only while the message is fetched; the dialog and the opener come after.
asio::awaitable<Result<bool>> mail_save_attachment(Desktop& desktop, model::MessageRef message,
                                                   std::size_t index) {
  mail::SaveAs dialog = [&desktop](std::string filename, mail::FillFile fill) {
    return save_as(desktop, std::move(filename), std::move(fill));
  };
  return mail::save_attachment(std::move(message), index, std::move(dialog));
}
// A risky type goes to the save dialog instead of the desktop (mail::open_attachment decides).
asio::awaitable<Result<bool>> mail_open_attachment(Desktop& desktop, model::MessageRef message,
                                                   std::size_t index) {
  mail::SaveDialog dialog = [&desktop](mime::Attachment a) { return save_dialog(desktop, std::move(a)); };
  mail::Opener opener = [&desktop](std::filesystem::path file) {
    return open_with_desktop(desktop, std::move(file));
  };
  return mail::open_attachment(std::move(message), index, std::move(opener), std::move(dialog));
}
// The dialog is shown on the main thread; the body waits for it on the blocking pool.
asio::awaitable<std::vector<model::OutgoingAttachment>> mail_pick_attachments(Desktop& desktop) {
  return net::blocking(
      [&desktop] { return drafts::pick_attachments([&desktop] { return desktop.open_files().get(); }); });
}

asio::awaitable<error::Result<bool>> save_dialog(Desktop& desktop, mime::Attachment attachment) {
  auto answer = std::make_shared<MainAnswer<std::optional<files::Picked>>>();
  desktop.save_file(suggested_name(attachment.filename),
                    [answer](std::optional<files::Picked> chosen) { answer->give(std::move(chosen)); });
  std::optional<files::Picked> chosen = co_await answer->take();
  if (!chosen) co_return false;
  // The bytes are written on the blocking pool (named awaitables: no temporaries inside co_await).
  // (The pool hands back default-constructible values only: the result travels in an optional.)
  auto write = [chosen = std::move(chosen), data = std::move(attachment.data)] {
    return std::optional<error::Result<bool>>(write_chosen(chosen, data));
  };
  auto writing = net::blocking(std::move(write));
  std::optional<error::Result<bool>> written = co_await std::move(writing);
  co_return std::move(*written);
}

std::string suggested_name(std::string_view filename) {
  std::string name = files::safe_filename(filename);
  const auto visible = name.find_first_not_of(". ");
  if (visible == std::string::npos) return "anhang";
  name.erase(0, visible);
  return name;
}

asio::awaitable<error::Result<bool>> save_as(Desktop& desktop, std::string filename, mail::FillFile fill) {
  auto answer = std::make_shared<MainAnswer<std::optional<files::Picked>>>();
  desktop.save_file(suggested_name(filename),
                    [answer](std::optional<files::Picked> chosen) { answer->give(std::move(chosen)); });
  std::optional<files::Picked> chosen = co_await answer->take();
  std::optional<std::string> path = chosen_path(chosen);
  if (!path) co_return false;
  auto filled = co_await fill(std::move(*path));
  if (!filled) co_return std::move(filled).error();
  co_return true;
}

std::optional<std::string> chosen_path(const std::optional<files::Picked>& chosen) {
  if (!chosen) return std::nullopt;
  std::string path;
  if (chosen->kind == files::Picked::Kind::Path) {
    path = chosen->text;
  } else if (auto local = files::file_url_path(chosen->text)) {
    path = std::move(*local);
  } else {
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

error::Result<bool> write_chosen(const std::optional<files::Picked>& chosen, std::string_view data) {
  const std::optional<std::string> chosen_file = chosen_path(chosen);
  if (!chosen_file) return false;
  auto file = files::Replacement::open(*chosen_file);
  if (!file) return std::move(file).error();
  if (auto w = file->write(data); !w) return std::move(w).error();
  if (auto done = file->commit(); !done) return std::move(done).error();
  return true;
}

}  // namespace commands
