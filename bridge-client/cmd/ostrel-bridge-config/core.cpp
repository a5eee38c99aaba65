#include "bridge-client/cmd/ostrel-bridge-config/core.h"

#include <fcntl.h>
#include <sys/random.h>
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

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

// Root runs the tool, so a link another user can change would decide which
// file root replaces: a link is followed only when its owner, and the owner of
// the directory holding it, is root or the tool's user, and that directory is
// closed to group and others; the directory a chain ends in must be the same.
bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }
bool closedDirectory(const struct stat& st) { return ownedByUs(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Where the file goes: a directory held open (O_PATH: search permission is all
// it needs, as for a path), so that what is checked and what is written is one
// directory whatever is renamed on its path meanwhile.
struct Destination {
  UniqueFd dir;
  std::string name;
};

struct Resolved {
  Destination dest;
  Error err;
  bool untrusted = false;  // the error is a refusal of a link someone else can change
};

Resolved untrusted(std::string message) { return {Destination{}, Error(std::move(message)), true}; }

// Follows a link (or a chain of them) at `path` to the file it leads to,
// which need not exist yet; any other path is its own destination.
Resolved resolveDestination(const std::string& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit before ELOOP
  Destination dest{UniqueFd(::open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), baseOf(path)};
  if (!dest.dir) return {Destination{}, systemError("open", path)};
  std::string shown = path;  // the link being looked at, for messages
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (::fstatat(dest.dir.get(), dest.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      struct stat dir_st {};
      if (links > 0 && (::fstat(dest.dir.get(), &dir_st) != 0 || !closedDirectory(dir_st))) {
        return untrusted("not writing into " + directoryOf(shown) + ", where the link " + path +
                         " leads: the directory must be owned by root or by this user and not writable by group "
                         "or others");
      }
      return {std::move(dest), Error()};
    }
    struct stat dir_st {};
    if (!ownedByUs(st) || ::fstat(dest.dir.get(), &dir_st) != 0 || !closedDirectory(dir_st)) {
      return untrusted("not following the link " + shown +
                       ": a link and its directory must be owned by root or by this user, and the directory not "
                       "writable by group or others");
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dest.dir.get(), dest.name.c_str(), target.data(), target.size());
    if (n < 0) return {Destination{}, systemError("readlink", shown)};
    if (static_cast<std::size_t>(n) == target.size()) {
      errno = ENAMETOOLONG;
      return {Destination{}, systemError("readlink", shown)};
    }
    target.resize(static_cast<std::size_t>(n));
    shown = target.front() == '/' ? target : directoryOf(shown) + "/" + target;
    // An absolute target ignores the directory it is opened from.
    UniqueFd next(::openat(dest.dir.get(), directoryOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return {Destination{}, systemError("open", path)};
    dest = Destination{std::move(next), baseOf(target)};
  }
  errno = ELOOP;
  return {Destination{}, systemError("open", path)};
}

// mkostemp's "<name>.XXXXXX" with mode 0600, made in the held directory
// itself rather than at a path that names it.
std::pair<UniqueFd, std::string> createTemporary(const Destination& dest) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kAttempts = 100;  // each name collides with odds of one in 62^6 per file present
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      return {UniqueFd(), ""};
    }
    std::string name = dest.name + ".";
    for (unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
    UniqueFd fd(::openat(dest.dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return {std::move(fd), std::move(name)};
  }
  return {UniqueFd(), ""};
}

}  // namespace

bool isConfigDirectoryWritable(const std::string& config_path) {
  // The directory tried is the one written: through a link, that is where the
  // link leads, not where the link sits.
  const Resolved resolved = resolveDestination(config_path);
  if (resolved.err) return false;
  const Destination& dest = resolved.dest;
  const std::string probe = dest.name + ".test";
  const UniqueFd fd(::openat(dest.dir.get(), probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  ::unlinkat(dest.dir.get(), probe.c_str(), 0);
  return true;
}

bool hasExistingConfigFile(const std::string& config_path) {
  struct stat st {};
  return ::stat(config_path.c_str(), &st) == 0;
}

Error checkConfigLinks(const std::string& config_path) {
  Resolved r = resolveDestination(config_path);
  return r.untrusted ? r.err : Error();
}

bool isConfigBlobValid(const std::string& config_blob) { return !parseConfigBlob(config_blob).second; }

Error writeConfig(const std::string& config_path, const bridge::BridgeConfigFile& config) {
  const std::string text = bridge::EncodeConfigFile(config);
  // An administrator's link (to a file on another volume, say) stays a link:
  // the file it leads to is the one replaced.
  Resolved resolved = resolveDestination(config_path);
  if (resolved.err) return resolved.err;
  const Destination& dest = resolved.dest;

  auto [fd, temp] = createTemporary(dest);
  if (!fd) return systemError("open", config_path);

  Error err = writeAll(fd.get(), text, config_path);
  if (!err && ::fsync(fd.get()) != 0) err = systemError("sync", config_path);
  fd.reset();
  if (!err && ::renameat(dest.dir.get(), temp.c_str(), dest.dir.get(), dest.name.c_str()) != 0) {
    err = systemError("replace", config_path);
  }
  if (err) {
    ::unlinkat(dest.dir.get(), temp.c_str(), 0);
    return err;
  }
  // The rename is durable only once the directory entry itself is on disk.
  const UniqueFd sync(::openat(dest.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync) ::fsync(sync.get());
  return Error();
}

}  // namespace ostrel::setup
