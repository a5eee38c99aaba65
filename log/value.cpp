#include <charconv>
#include <cmath>
#include <cstdlib>

#include "log/log.h"

namespace ostrel::log {

namespace {

// Shortest digits that read back as the same double, in %g layout: plain
// decimal unless the exponent is below -4 or at least 21, so 60 stays "60"
// and durations in seconds never turn into exponents.
std::string shortest_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  std::string_view sci_text(sci, static_cast<std::size_t>(sci_end - sci));
  const auto e = sci_text.find('e');
  const int exponent = std::atoi(std::string(sci_text.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 21) return std::string(sci_text);
  char fixed[400];
  auto fixed_end = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed).ptr;
  return std::string(fixed, fixed_end);
}

}  // namespace

std::string Value::text() const {
  struct Render {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return shortest_float(d); }
  };
  return std::visit(Render{}, v_);
}

}  // namespace ostrel::log
