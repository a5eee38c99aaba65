// The Prometheus text exposition format, version 0.0.4: metric families with
// their HELP and TYPE lines, then their samples.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ostrel::metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

class TextWriter {
 public:
  // Starts a family; `type` is "counter", "gauge" or "untyped".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);

  std::string take() { return std::move(out_); }

 private:
  void start_sample(std::string_view name, std::initializer_list<Label> labels);
  std::string out_;
};

}  // namespace ostrel::metrics
