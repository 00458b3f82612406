#include "shell/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace updater {

Status replace_file(const std::string& target, std::string_view package) {
  char* resolved = realpath(target.c_str(), nullptr);
  if (!resolved)
    return Status::failure("the installed package " + target + " cannot be found: " + std::strerror(errno));
  const std::string path = resolved;
  std::free(resolved);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Status::failure("the installed package " + path + " is not a file");

  const auto slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".update-XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return Status::failure("cannot write beside " + path + ": " + std::strerror(errno));
  auto failed = [&](const std::string& what) {
    const int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return Status::failure(what + " " + path + ": " + std::strerror(e));
  };
  for (std::size_t done = 0; done < package.size();) {
    const ssize_t n = write(fd, package.data() + done, package.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("cannot write the new version of");
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, st.st_mode & 07777) != 0) return failed("cannot set the mode of the new version of");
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
  const int dir = open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return ok();
}

}  // namespace updater
