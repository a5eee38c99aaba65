#include "bridge-client/cmd/ostrel-bridge-config/core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "bridge-client/cmd/ostrel-bridge-config/blob.h"

namespace ostrel::setup {
namespace {

Error systemError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

// Follows a link (or a chain of them) at `path` to the name of the file it
// leads to, which need not exist yet; any other path comes back unchanged.
std::pair<std::string, Error> followLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit before ELOOP
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {current, Error()};
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return {"", systemError("readlink", current)};
    if (static_cast<std::size_t>(n) == target.size()) {
      errno = ENAMETOOLONG;
      return {"", systemError("readlink", current)};
    }
    target.resize(static_cast<std::size_t>(n));
    current = target.front() == '/' ? target : directoryOf(current) + "/" + target;
  }
  errno = ELOOP;
  return {"", systemError("open", path)};
}

// The rename is durable only once the directory entry itself is on disk.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool isConfigDirectoryWritable(const std::string& config_path) {
  const std::string probe = config_path + ".test";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool hasExistingConfigFile(const std::string& config_path) {
  struct stat st {};
  return ::stat(config_path.c_str(), &st) == 0;
}

bool isConfigBlobValid(const std::string& config_blob) { return !parseConfigBlob(config_blob).second; }

Error writeConfig(const std::string& config_path, const bridge::BridgeConfigFile& config) {
  const std::string text = bridge::EncodeConfigFile(config);
  // An administrator's link (to a file on another volume, say) stays a link:
  // the file it leads to is the one replaced.
  const auto [file_path, link_err] = followLinks(config_path);
  if (link_err) return link_err;

  std::string temp = file_path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return systemError("open", config_path);

  Error err = writeAll(fd, text, config_path);
  if (!err && ::fsync(fd) != 0) err = systemError("sync", config_path);
  ::close(fd);
  if (!err && ::rename(temp.c_str(), file_path.c_str()) != 0) err = systemError("replace", config_path);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  syncDirectory(directoryOf(file_path));
  return Error();
}

}  // namespace ostrel::setup
