// The allowlist file as the agent keeps it: read at start, read again
// whenever it has changed by the time it is consulted, so an edit takes
// effect at the next command or connection without a restart.
//
// No file: no list, and the agent behaves (and logs) as if this did not
// exist. A file that cannot be read or parsed allows nothing until it is
// fixed, and says so once per version of the file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "bridge-client/allow_list.h"
#include "bridge-client/environment.h"
#include "common/dial.h"

namespace ostrel::bridge {

inline constexpr const char* kDefaultAllowListFile = "/opt/ostrel/bridge/conf/allow.list";

// OSTREL_ALLOW_LIST when set and not empty, else the default path.
std::string allowListPath(const Environment& environment);

class AllowListFile : public std::enable_shared_from_this<AllowListFile> {
 public:
  explicit AllowListFile(std::string path) : path_(std::move(path)) {}

  // Looks at the file and, when it has changed, reads it and reports.
  void refresh();

  // Whether a PLUMB for this data source text may open a listener.
  bool admits(std::string_view downstream);

  // For the dial of `downstream`: refuses each address the list does not
  // allow. Empty (everything allowed) when no list is in force.
  common::AddressCheck addressCheck(std::string downstream);

 private:
  enum class State { Absent, Loaded, Broken };
  // What tells one version of the file from the next.
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    bool operator==(const Version& o) const;
  };

  void load();
  void reject(const Error& err, std::size_t line);

  std::string path_;
  State state_ = State::Absent;
  Version seen_;
  AllowRules rules_;
};

}  // namespace ostrel::bridge
