// The setup tool's checks and the writing of the agent's configuration file.
#pragma once

#include <string>

#include "base/error.h"
#include "bridge-client/config_file.h"

namespace ostrel::setup {

// Creates (or truncates) "<path>.test" with mode 0600, then closes and removes
// it. False only when it cannot be opened; a missing directory fails too. When
// the path is a link, the probe is made beside the file the link leads to, and
// a chain checkConfigLinks refuses or that cannot be followed fails.
bool isConfigDirectoryWritable(const std::string& config_path);

// True when anything at all, a directory included, exists at the path.
bool hasExistingConfigFile(const std::string& config_path);

// Refuses a link at the path, or further down its chain, that someone other
// than root and this user could change, or a chain that ends in a directory
// such a user could write to: they would choose which file is replaced. Other
// faults are left for writeConfig to report.
Error checkConfigLinks(const std::string& config_path);

bool isConfigBlobValid(const std::string& config_blob);

// Writes the record's compact JSON through a 0600 temporary file in the same
// directory, flushed to disk and renamed over the path, so a failure part-way
// leaves the earlier file as it was. A symbolic link at the path is followed
// under checkConfigLinks's rule: the file it leads to is replaced (created,
// when the link dangles) and the link itself is kept.
Error writeConfig(const std::string& config_path, const bridge::BridgeConfigFile& config);

}  // namespace ostrel::setup
