#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace zelvar::platform {

namespace {

std::string errText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  // No HOME (a service, a bare environment): ask the user database.
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? static_cast<std::size_t>(n) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return res->pw_dir;
  return {};
}

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens with O_CLOEXEC and retries on EINTR.
int openRetry(const char* p, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(p, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string userConfigDir() {
#ifdef __APPLE__
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/Library/Application Support";
#else
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && x[0] == '/') return x;
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.config";
#endif
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string parentFolder(const std::string& path) {
  auto i = path.find_last_of('/');
  if (i == std::string::npos) return {};
  // Keep the root itself, and drop repeated separators before the name.
  auto j = path.find_last_not_of('/', i);
  if (j == std::string::npos) return "/";
  return path.substr(0, j + 1);
}

std::string createFolders(const std::string& folder) {
  if (folder.empty() || isDir(folder)) return {};
  // Create each missing level from the top down.
  std::size_t pos = 0;
  while (pos <= folder.size()) {
    std::size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    if (next > 0) {
      std::string part = folder.substr(0, next);
      if (::mkdir(part.c_str(), 0755) != 0) {
        int err = errno;
        if (err != EEXIST) return errText(err);
        if (!isDir(part)) return errText(ENOTDIR);
      }
    }
    pos = next + 1;
  }
  return {};
}

fileRead readWholeFile(const std::string& path, std::string& out, std::size_t limit) {
  out.clear();
  auto failed = [](int err) { return fileRead{fileRead::failed, errText(err)}; };
  auto check = [&](const struct stat& st) -> std::optional<fileRead> {
    if (!S_ISREG(st.st_mode)) return fileRead{fileRead::notRegular, {}};
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return fileRead{fileRead::tooLarge, {}};
    return std::nullopt;
  };
  // A look first, so that a device is not even opened; then the open never
  // waits (a FIFO would wait for a writer for ever), and what was opened is
  // looked at again, in case the name changed in between.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {fileRead::missing, {}};
    return failed(err);
  }
  if (auto bad = check(st)) return *bad;
  int fd = openRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {fileRead::missing, {}};
    return failed(err);
  }
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (auto bad = check(st)) {
    ::close(fd);
    return *bad;
  }
  char buf[8192];
  fileRead result;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = failed(errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      result = {fileRead::tooLarge, {}};
      break;
    }
  }
  ::close(fd);
  if (!result) out.clear();
  return result;
}

bool isFolderEntry(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errText(errno);
  return {};
}

std::string writeNewFile(const std::string& path, std::string_view data) {
  // O_EXCL: never write through a file or link that someone left at this name.
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errText(errno);
  // The mode given to open is reduced by the umask; the token inside must
  // still be private, and never more open than 0600.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return errText(err);
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errText(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The content must be on the disk before the rename makes it the file.
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return errText(err);
  }
  if (::close(fd) != 0 && errno != EINTR) return errText(errno);
  return {};
}

std::string replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errText(errno);
  // Make the new directory entry durable. The file is already replaced, so a
  // folder that cannot be synced (some file systems refuse) is not an error.
  const std::string dir = parentFolder(to);
  int fd = openRetry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

}  // namespace zelvar::platform
