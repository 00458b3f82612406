// Attachment files on the local disk: received attachments written to private temporary directories for the
// desktop to open, the removal of old ones, safe file names for names that came in a message, and the
// conversion of what the open-file dialog returns into local paths.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "records/error.h"

namespace files {

// Writes all of `bytes` to `fd`, going on after an interruption. 0 when all were written, else the system's
// error number (ENOSPC when the system took no byte and named no error).
int write_all(int fd, std::string_view bytes);

// The system's temporary directory: $TMPDIR when set and not empty, otherwise "/tmp".
std::filesystem::path temp_dir();

// Writes `bytes` to a fresh directory "quenlor-mail-" + 32 hex digits (mode 0700) in the temporary directory,
// under safe_filename(name). Returns the file's path, or code "storage" with the system's error text as
// detail (a directory whose file could not be written stays behind).
error::Result<std::filesystem::path> write_temp(std::string_view name, std::string_view bytes);

// Removes the temporary attachment directories of the current user that were last modified more than 24 hours
// ago. Only directories named exactly "quenlor-mail-" + 32 hex digits and owned by the user qualify; symbolic
// links are never followed. Every error is ignored. Blocks on the file system.
void clean_temp();
// The same over `dir`, with the given clock and owner (clean_temp() passes temp_dir(), now and geteuid()).
void clean_temp_in(const std::filesystem::path& dir, std::chrono::system_clock::time_point now, uid_t owner);

// One safe file name (never empty, at most 255 bytes) from a name that came in a message: the last component
// after '/' or '\', without control, zero-width and bidirectional characters, with " * : < > ? | replaced by
// '_', trimmed, without trailing dots and blanks, at most 120 characters (longer names keep their first 100
// characters and their lower-cased extension of up to 12 characters), reserved device names such as "con"
// prefixed by '_'; "anhang" when nothing is left.
std::string safe_filename(std::string_view name);

// The lower-cased extension of a path's last component ("pdf" for "Report.PDF"); empty when there is none
// (".profile", "README", "name.").
std::string extension(std::string_view path);

// ---- replacing a file the user chose ----

// A file written under a name the user chose, put in place only once it is whole. The bytes go to a new file
// in the same folder (without a name where the file system allows it, so that a program killed meanwhile
// leaves nothing behind), which is synced and then renamed over the chosen name; the folder is synced after.
// Until `commit` an existing file under that name is untouched, and a replacement dropped without `commit`
// leaves no trace. A chosen name that is a symbolic link keeps pointing where it did: the file it points to
// is replaced. The new file keeps an existing file's permission bits. Failures are code "storage" with the
// system's text. Move-only; blocks on the file system.
class Replacement {
 public:
  static error::Result<Replacement> open(const std::string& path);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&& other) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  error::Result<void> write(std::string_view bytes);
  // Syncs the new file and puts it in place of the chosen one.
  error::Result<void> commit();
  // The file the bytes will replace (the chosen path with its symbolic links followed).
  const std::string& target() const { return target_; }

 private:
  Replacement() = default;
  void discard();
  int fd_ = -1;
  std::string target_;
  std::string named_;  // the new file's name while it has one (where the file system has no unnamed files)
};

// ---- the open-file dialog's choice ----

// One entry returned by the open-file dialog: a local path or a URL.
struct Picked {
  enum class Kind { Path, Url };
  Kind kind = Kind::Path;
  std::string text;
};

// The local path of a "file:" URL whose host is empty or "localhost": its percent-decoded path segments
// joined with "/" ("." and ".." segments resolved). None for any other URL, including URLs of other schemes,
// which do not name a local file even when they carry no host (trash:///x is not /x).
std::optional<std::string> file_url_path(std::string_view url);

// The local paths of the dialog's entries, in order: paths pass unchanged, URLs through file_url_path, and
// entries that name no local file are dropped. Never fails; touches no shared state.
std::vector<std::string> local_paths(const std::vector<Picked>& picked);

}  // namespace files
