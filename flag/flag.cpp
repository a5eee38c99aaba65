/*
 * Binds named flags to the caller's variables and fills them from command-line arguments.
 * Registration stores the pointer, so a target must outlive the parsing. parse() walks the
 * arguments from left to right, looks up each name and has set_value() convert the text and store
 * it. The first bad argument stops the walk, and values stored before it stay. The usage listing
 * comes from the same map.
 */
#include "flag/flag.h"

#include <cstdio>
#include <cstdlib>

#include "base/quote.h"
#include "flag/int_parse.h"

namespace ostrel::flag {

namespace {

// Only continuation lines are indented here; defaults() writes the indent of the first line
// itself.
std::string indent_usage(const std::string& usage) {
  std::string out;
  for (char c : usage) {
    out.push_back(c);
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_(std::move(program_name)) {}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(usage), def ? "true" : ""};
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  // Has to come before def is moved into the target, which leaves its content unspecified.
  std::string shown = def.empty() ? "" : quote_text(def);
  *target = std::move(def);
  flags_[std::move(name)] = Flag{target, std::move(usage), std::move(shown)};
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(usage), def == 0 ? "" : std::to_string(def)};
}

// The type of pointer held in the flag picks the conversion. The target is written only once the
// text has converted, so a rejected value leaves it as it was.
std::string FlagSet::set_value(const std::string& name, const Flag& flag, const std::string& value) const {
  if (auto* b = std::get_if<bool*>(&flag.target)) {
    const auto parsed = parse_bool(value);
    if (!parsed) return "invalid boolean value " + quote_text(value) + " for -" + name + ": parse error";
    **b = *parsed;
  } else if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
  } else {
    std::int64_t parsed = 0;
    switch (parse_int(value, parsed)) {
      case IntParse::Ok: *std::get<std::int64_t*>(flag.target) = parsed; break;
      case IntParse::Syntax:
        return "invalid value " + quote_text(value) + " for flag -" + name + ": parse error";
      case IntParse::Range:
        return "invalid value " + quote_text(value) + " for flag -" + name + ": value out of range";
    }
  }
  return {};
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& diagnostics) {
  auto invalid = [&](const std::string& complaint) {
    diagnostics = complaint + "\n" + usage();
    return Outcome::Invalid;
  };

  std::size_t i = 0;
  // Cleared first, so a reused set does not keep leftovers of an earlier parse when this one ends
  // in Help or Invalid.
  rest_.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" is a plain argument, and the first plain argument ends the
    // flags, even if more follow.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return invalid("bad flag syntax: " + arg);
    ++i;

    std::string value;
    // Only the first '=' splits, so a value may contain more of them.
    const auto eq = name.find('=');
    const bool has_value = eq != std::string::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup failed, so a registered flag named h or help takes
      // precedence.
      if (name == "h" || name == "help") {
        diagnostics = usage();
        return Outcome::Help;
      }
      return invalid("flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    // A boolean never takes the next argument: in "-test false" the flag becomes true and "false"
    // is left over as a plain argument.
    if (std::holds_alternative<bool*>(flag.target) && !has_value) {
      value = "true";
    } else if (!has_value) {
      if (i == args.size()) return invalid("flag needs an argument: -" + name);
      // Taken whatever it looks like, even with a leading dash. Moving i past it keeps it from
      // being read as a flag.
      value = args[i++];
    }
    if (auto complaint = set_value(name, flag, value); !complaint.empty()) return invalid(complaint);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

void FlagSet::parse_or_exit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string diagnostics;
  switch (parse(args, diagnostics)) {
    case Outcome::Ok: return;
    case Outcome::Help:
      std::fputs(diagnostics.c_str(), stderr);
      std::exit(0);
    case Outcome::Invalid:
      std::fputs(diagnostics.c_str(), stderr);
      std::exit(2);
  }
}

std::string FlagSet::usage() const { return "Usage of " + program_ + ":\n" + defaults(); }

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (std::holds_alternative<std::string*>(flag.target)) out += " string";
    if (std::holds_alternative<std::int64_t*>(flag.target)) out += " int";
    out += "\n    \t" + indent_usage(flag.usage);
    if (!flag.default_text.empty()) out += " (default " + flag.default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace ostrel::flag
