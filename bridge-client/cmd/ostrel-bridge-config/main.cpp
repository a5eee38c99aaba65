// ostrel-bridge-config: registers a new bridge with the service and hands its
// credentials to the agent, through the configuration file or on screen.
#include <cstdio>
#include <string>

#include "bridge-client/cmd/ostrel-bridge-config/core.h"
#include "bridge-client/cmd/ostrel-bridge-config/default_name.h"
#include "bridge-client/cmd/ostrel-bridge-config/registration.h"
#include "flag/flag.h"

namespace {

struct cmdOptions {
  std::string BridgeName;
  std::string ConfigBlob;
  bool ReplaceConfigFile = false;
  std::string ConfigPath;
  bool WriteConfig = true;
  bool PrintConfig = false;
};

// Filled by parseOptions before main reads it; main then sees it through a const reference.
cmdOptions commandOptions;

// Writes by length, so percent signs and zero bytes in error texts or server answers go out
// unaltered.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Ends the process from inside main. std::exit does not destroy main's local objects, so nothing
// may depend on their destructors.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::exit(status);
}

void parseOptions(int argc, char** argv) {
  ostrel::flag::FlagSet flags(argv[0]);
  // The default name is worked out while the flag is declared, before the arguments are parsed, so
  // this happens even when -name is given.
  flags.String(&commandOptions.BridgeName, "name", ostrel::setup::defaultBridgeNameWithNonce(), "name for this bridge");
  flags.String(&commandOptions.ConfigBlob, "init", "", "initialization blob");
  flags.Bool(&commandOptions.ReplaceConfigFile, "replace", false, "overwrite configuration file if it already exists");
  flags.String(&commandOptions.ConfigPath, "config-file", "/opt/ostrel/bridge/conf/bridge.json",
               "path/to/write/bridge.json");
  flags.Bool(&commandOptions.WriteConfig, "save-config", true, "write configuration to file");
  flags.Bool(&commandOptions.PrintConfig, "show-config", false, "show configuration on screen");
  flags.parse_or_exit(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::setup;
  parseOptions(argc, argv);
  const cmdOptions& opts = commandOptions;

  // These checks come before any contact with the service, so no bridge is
  // registered whose credentials could not be stored.
  if (opts.WriteConfig) {
    // Asked before the directory probe because this check returns a reason to print, while the
    // probe yields only true or false and also fails for a refused link.
    if (ostrel::Error link_err = checkConfigLinks(opts.ConfigPath)) {
      print("Unable to write to " + opts.ConfigPath + ": " + link_err.message() + "\n");
      finish(1);
    }
    if (!isConfigDirectoryWritable(opts.ConfigPath)) {
      print("Unable to write to " + opts.ConfigPath + "\n");
      finish(1);
    }
    // A dangling link at the path counts as no file, so it does not call for -replace.
    if (hasExistingConfigFile(opts.ConfigPath) && !opts.ReplaceConfigFile) {
      print("Bridge is already configured. Run with -replace to overwrite.\n");
      finish(1);
    }
  }

  // Runs with or without -save-config, since the blob is needed for the exchange either way.
  if (!isConfigBlobValid(opts.ConfigBlob)) {
    print("Initialization Blob appears to be invalid.\n");
    finish(1);
  }

  auto [registration, err] = createNewBridgeConfiguration(opts.BridgeName, opts.ConfigBlob);
  // The agent needs at least one relay server; credentials without one are useless.
  if (!err && registration.Servers.empty()) err = ostrel::Error("the service returned no relay servers");
  // Handles both a failed exchange and an answer without servers, so everything below may rely on
  // at least one server.
  if (err) {
    print("Woops! Something went wrong: " + err.message() + "\n");
    finish(1);
  }

  // Independent of -save-config: both may be on, or neither. Only the first server is shown here,
  // while the file receives the whole list; front() is valid because an empty list has already
  // ended the run.
  if (opts.PrintConfig) {
    print("Set these environment variables before starting Bridge\n-----\n");
    print("OSTREL_ACCESS_TOKEN=" + registration.AccessToken + "\n");
    print("OSTREL_TOKEN_SECRET=" + registration.TokenSecret + "\n");
    print("OSTREL_SERVER=" + registration.Servers.front() + "\n");
    print("-----\n");
  }

  if (opts.WriteConfig) {
    const ostrel::bridge::BridgeConfigFile file{registration.AccessToken, registration.TokenSecret,
                                                registration.Servers};
    if (ostrel::Error write_err = writeConfig(opts.ConfigPath, file)) {
      print("Oh no, error writing configuration: " + write_err.message() + "\n");
    }
  }

  print("Configuration Complete! Bridge should become available in Ostrel in the next few minutes.");
  finish(0);
}
