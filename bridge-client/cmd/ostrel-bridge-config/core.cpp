#include "bridge-client/cmd/ostrel-bridge-config/core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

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

  std::string temp = config_path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return systemError("open", config_path);

  Error err = writeAll(fd, text, config_path);
  if (!err && ::fsync(fd) != 0) err = systemError("sync", config_path);
  ::close(fd);
  if (!err && ::rename(temp.c_str(), config_path.c_str()) != 0) err = systemError("replace", config_path);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  syncDirectory(directoryOf(config_path));
  return Error();
}

}  // namespace ostrel::setup
