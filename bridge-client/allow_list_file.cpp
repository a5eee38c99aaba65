#include "bridge-client/allow_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/host_port.h"
#include "common/net_error.h"
#include "log/log.h"

namespace ostrel::bridge {

namespace {

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

IpAddress toIpAddress(const asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

// Closes the descriptor on every way out of load().
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string allowListPath(const Environment& environment) {
  auto path = environment("OSTREL_ALLOW_LIST");
  return path && !path->empty() ? *path : kDefaultAllowListFile;
}

bool AllowListFile::Version::operator==(const Version& o) const {
  return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
         same(changed, o.changed);
}

void AllowListFile::refresh() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      if (state_ != State::Absent) {
        log::with_field("file", path_).warn("data source allowlist removed, every data source allowed");
      }
      state_ = State::Absent;
      seen_ = Version{};
      return;
    }
    // Unreadable for another reason: one report per kind of failure.
    const Version failed{0, 0, -err, {}, {}};
    if (state_ == State::Broken && seen_ == failed) return;
    seen_ = failed;
    reject(Error(std::strerror(err)), 0);
    return;
  }
  const Version now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (state_ != State::Absent && now == seen_) return;
  load();
}

void AllowListFile::load() {
  // Non-blocking, so that a FIFO put in the list's place cannot stall the loop.
  Descriptor file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st;
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    const int err = errno;
    seen_ = Version{0, 0, -err, {}, {}};
    reject(Error(std::strerror(err)), 0);
    return;
  }
  seen_ = Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (!S_ISREG(st.st_mode)) return reject(Error("not a regular file"), 0);

  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return reject(Error(std::strerror(errno)), 0);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > maxAllowListBytes) break;  // the parser names the limit
  }
  auto parsed = parseAllowList(text);
  if (parsed.error) return reject(parsed.error, parsed.line);
  rules_ = std::move(parsed.rules);
  state_ = State::Loaded;
  log::with_fields({{"file", path_}, {"entries", rules_.size()}}).info("data source allowlist loaded");
}

void AllowListFile::reject(const Error& err, std::size_t line) {
  state_ = State::Broken;
  rules_ = AllowRules{};
  auto entry = log::with_fields({{"file", path_}, {"error", err}});
  if (line > 0) entry = entry.with_field("line", line);
  entry.error("data source allowlist not usable, no data source allowed");
}

bool AllowListFile::admits(std::string_view downstream) {
  refresh();
  return state_ == State::Absent || rules_.admits(downstream);
}

common::AddressCheck AllowListFile::addressCheck(std::string downstream) {
  refresh();
  if (state_ == State::Absent) return {};
  auto [target, err] = common::split_host_port(downstream);
  // The file is looked at once as the dial starts; each address is checked
  // against the rules then in force.
  return [self = shared_from_this(), host = std::move(target.host)](const asio::ip::tcp::endpoint& endpoint) {
    if (self->state_ == State::Loaded && self->rules_.permits(host, toIpAddress(endpoint.address()), endpoint.port())) {
      return Error{};
    }
    return Error("dial tcp " + common::endpoint_text(endpoint) + ": data source not allowed");
  };
}

}  // namespace ostrel::bridge
