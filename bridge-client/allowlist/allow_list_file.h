// The allowlist file as the agent keeps it: read at start, looked at again
// every few seconds and whenever it is consulted, so an edit takes effect,
// and a bad line is reported, without a restart and without waiting for the
// next command.
//
// No file at start: no list, and the agent behaves (and logs) as if this did
// not exist. A file that cannot be read or parsed allows nothing until it is
// fixed, and says so once per version of the file. A list that disappears
// keeps the rules last read until the file returns or the agent restarts: an
// editor that deletes and recreates the file must not open every data source
// in between.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "bridge-client/allowlist/allow_list.h"
#include "bridge-client/platform/environment.h"
#include "net/dial.h"

namespace ostrel::bridge {

inline constexpr const char* kDefaultAllowListFile = "/opt/ostrel/bridge/conf/allow.list";
// How soon an edit is noticed when no command consults the list: a saved
// mistake is reported while the administrator is still looking.
inline constexpr std::chrono::milliseconds kAllowListWatchInterval{2000};

// OSTREL_ALLOW_LIST when set and not empty, else the default path.
std::string allowListPath(const Environment& environment);

class AllowListFile : public std::enable_shared_from_this<AllowListFile> {
 public:
  explicit AllowListFile(std::string path) : path_(std::move(path)) {}

  // Looks at the file and, when its content has changed, reads it and reports.
  void refresh();

  // Refreshes every `interval` on the executor's loop until stopWatching().
  void watch(asio::any_io_executor executor, std::chrono::milliseconds interval = kAllowListWatchInterval);
  void stopWatching();

  // Whether a PLUMB for this data source text may open a listener.
  bool admits(std::string_view downstream);

  // For the dial of `downstream`: refuses each address the list does not
  // allow. Empty (everything allowed) when no list is in force.
  net::AddressCheck addressCheck(std::string downstream);

 private:
  enum class State { Absent, Loaded, Broken };
  // What was last found at the path: the content itself (by size and hash),
  // so an edit is seen whatever the file system's timestamps say; or the
  // reason it could not be read.
  struct Version {
    int error = 0;  // an errno value, or notRegular
    std::size_t size = 0;
    std::size_t hash = 0;
    bool operator==(const Version&) const = default;
  };
  static constexpr int notRegular = -1;

  asio::awaitable<void> watchLoop(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds interval);
  // Reports `now` unless it is the version already in force.
  bool isNew(const Version& now);
  void reject(const Error& err, std::size_t line);

  std::string path_;
  State state_ = State::Absent;
  Version seen_;
  // The file was gone at the last look and the rules last read stay.
  bool missing_ = false;
  AllowRules rules_;
  std::shared_ptr<asio::steady_timer> watchTimer_;
};

}  // namespace ostrel::bridge
