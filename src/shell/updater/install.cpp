/*
 * Swaps a downloaded package into the place of the installed one. installed_file resolves the
 * target through symbolic links and requires a regular file. install_file then renames the
 * download over it when both sit in one folder, or copies the bytes through replace_with into a
 * temporary file beside the target and renames that. Both paths give the new file the target's
 * mode and sync the file and then its folder, so the rename persists after a crash.
 */
#include "shell/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "store/files.h"

namespace updater {

namespace {

// Keeps the trailing slash: "/opt/app/mail" gives "/opt/app/", and a name without a slash gives an
// empty string, since npos plus one is 0.
std::string folder_of(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);
}

// Syncing the folder makes the rename durable; a folder that cannot be opened is skipped.
void sync_folder(const std::string& path) {
  const int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

// Writes a fresh file beside `path` with `fill`, gives it `mode`, syncs it and renames it over `path`.
Status replace_with(const std::string& path, mode_t mode, const std::function<bool(int)>& fill) {
  const auto slash = path.rfind('/');
  // The temporary file sits in the target's own folder so the final rename stays on one file
  // system; mkostemp replaces the six X with a unique suffix.
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".update-XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Status::failure("cannot write beside " + path + ": " + std::strerror(errno));
  auto failed = [&](const std::string& what) {
    // errno is saved before close and unlink can change it.
    const int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return Status::failure(what + " " + path + ": " + std::strerror(e));
  };
  if (!fill(fd)) return failed("cannot write the new version of");
  // Only the permission and special bits of the old mode are kept.
  if (fchmod(fd, mode & 07777) != 0) return failed("cannot set the mode of the new version of");
  if (fsync(fd) != 0) return failed("cannot write the new version of");
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    return Status::failure("cannot write the new version of " + path);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    return Status::failure("cannot replace " + path + ": " + std::strerror(e));
  }
  sync_folder(path);
  return ok();
}

}  // namespace

Outcome<std::string> installed_file(const std::string& target) {
  using R = Outcome<std::string>;
  // realpath follows every link, so the path returned is the file that gets replaced, not the
  // link.
  char* resolved = realpath(target.c_str(), nullptr);
  if (!resolved)
    return R::failure("the installed package " + target + " cannot be found: " + std::strerror(errno));
  const std::string path = resolved;
  std::free(resolved);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return R::failure("the installed package " + path + " is not a file");
  return path;
}

Status install_file(int fd, const std::string& downloaded, const std::string& target) {
  auto path = installed_file(target);
  if (!path) return Status::failure(path.error());
  struct stat st {};
  if (stat(path->c_str(), &st) != 0)
    return Status::failure("the installed package " + *path + " is not a file");
  // A plain string comparison of the two folder prefixes.
  if (folder_of(downloaded) == folder_of(*path)) {
    if (fchmod(fd, st.st_mode & 07777) != 0 || fsync(fd) != 0)
      return Status::failure("cannot write the new version of " + *path + ": " + std::strerror(errno));
    if (rename(downloaded.c_str(), path->c_str()) != 0)
      return Status::failure("cannot replace " + *path + ": " + std::strerror(errno));
    sync_folder(*path);
    return ok();
  }
  // Another folder (the package moved since the download): copied beside it piece by piece.
  auto copied = replace_with(*path, st.st_mode, [fd](int out) {
    std::vector<char> buffer(1 << 16);
    for (off_t at = 0;;) {
      // Reading with pread from offset 0 covers the whole download wherever fd's position was
      // left; interrupted reads are retried.
      const ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (files::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))) != 0)
        return false;
      at += n;
    }
  });
  // The download is removed only after a successful copy.
  if (copied) unlink(downloaded.c_str());
  return copied;
}

}  // namespace updater
