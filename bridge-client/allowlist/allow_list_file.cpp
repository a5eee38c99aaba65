#include "bridge-client/allowlist/allow_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "net/host_port.h"
#include "net/net_error.h"

namespace ostrel::bridge {

namespace {

IpAddress toIpAddress(const asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

// Closes the descriptor on every way out of refresh().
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

void AllowListFile::refresh() {
  // Non-blocking, so that a FIFO put in the list's place cannot stall the loop.
  Descriptor file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st;
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    int err = errno;
    if (err == EMFILE || err == ENFILE) {
      // Out of descriptors says nothing of the list: the rules in force stay
      // (none while there is no file, which needs no descriptor to tell),
      // and the next look tries again.
      const bool absent = ::stat(path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
      if (state_ == State::Loaded || (absent && state_ == State::Absent)) return;
      if (absent) err = ENOENT;
    }
    if (err != ENOENT && err != ENOTDIR) {
      if (isNew(Version{err})) reject(Error(std::strerror(err)), 0);
      return;
    }
    // Gone, perhaps only between an editor's delete and its write. Without a
    // list read before, there is nothing to keep: everything stays allowed.
    if (state_ == State::Absent || missing_) return;
    missing_ = true;
    log::with_field("file", path_).warn("data source allowlist file missing, the rules last read stay in force");
    return;
  }
  missing_ = false;
  if (!S_ISREG(st.st_mode)) {
    if (isNew(Version{notRegular})) reject(Error("not a regular file"), 0);
    return;
  }

  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (isNew(Version{err})) reject(Error(std::strerror(err)), 0);
      return;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > maxAllowListBytes) break;  // the parser names the limit
  }
  // The content decides, not the timestamps: an edit of the same size within
  // one tick of the file system's clock leaves size, inode and times alone.
  if (!isNew(Version{0, text.size(), std::hash<std::string>{}(text)})) return;
  auto parsed = parseAllowList(text);
  if (parsed.error) return reject(parsed.error, parsed.line);
  rules_ = std::move(parsed.rules);
  state_ = State::Loaded;
  log::with_fields({{"file", path_}, {"entries", rules_.size()}}).info("data source allowlist loaded");
}

bool AllowListFile::isNew(const Version& now) {
  if (state_ != State::Absent && now == seen_) return false;
  seen_ = now;
  return true;
}

void AllowListFile::watch(asio::any_io_executor executor, std::chrono::milliseconds interval) {
  watchTimer_ = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, watchLoop(watchTimer_, interval), asio::detached);
}

void AllowListFile::stopWatching() {
  if (!watchTimer_) return;
  watchTimer_->cancel();
  watchTimer_.reset();
}

asio::awaitable<void> AllowListFile::watchLoop(std::shared_ptr<asio::steady_timer> timer,
                                               std::chrono::milliseconds interval) {
  auto self = shared_from_this();
  for (;;) {
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // A wait that had already ended when the watch was stopped completes
    // without an error: the timer no longer being ours is what says stop.
    if (ec || watchTimer_ != timer) co_return;
    refresh();
  }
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

net::AddressCheck AllowListFile::addressCheck(std::string downstream) {
  refresh();
  if (state_ == State::Absent) return {};
  auto [target, err] = net::split_host_port(downstream);
  // The file is looked at once as the dial starts; each address is checked
  // against the rules then in force.
  return [self = shared_from_this(), host = std::move(target.host)](const asio::ip::tcp::endpoint& endpoint) {
    if (self->state_ == State::Loaded && self->rules_.permits(host, toIpAddress(endpoint.address()), endpoint.port())) {
      return Error{};
    }
    return Error("dial tcp " + net::endpoint_text(endpoint) + ": data source not allowed");
  };
}

}  // namespace ostrel::bridge
