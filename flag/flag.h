// Command-line flags: -name, --name, -name=value and -name value, with a
// usage listing generated from the registered flags.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::flag {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  // Each registration stores the default in the target at once; registering
  // a name again replaces the earlier flag.
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage);

  enum class Outcome { Ok, Help, Invalid };

  // Parses args (program name excluded). On Help `diagnostics` is usage();
  // on Invalid it is a one-line complaint naming the flag, "\n", then usage().
  Outcome parse(const std::vector<std::string>& args, std::string& diagnostics);

  // parse() on argv[1..]; Help: usage on standard error, exit 0; Invalid:
  // diagnostics on standard error, exit 2.
  void parse_or_exit(int argc, char** argv);

  // "Usage of <program>:\n" followed by defaults().
  std::string usage() const;
  // One entry per flag, sorted by name.
  std::string defaults() const;
  // The arguments left when parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    std::variant<bool*, std::string*, std::int64_t*> target;
    std::string usage;
    std::string default_text;  // as the listing shows it, empty when not shown
  };

  // Sets one flag from text; returns a complaint, empty on success.
  std::string set_value(const std::string& name, const Flag& flag, const std::string& value) const;

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ostrel::flag
