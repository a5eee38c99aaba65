// Label values from outside (a relay address a server named) are bounded in
// bytes as well as in number: a value of up to 255 KiB, a thousand times
// over, would hold hundreds of megabytes and a scrape would render several
// times that. A long value keeps a readable prefix and gains a short hash of
// the whole value, so that two long values with the same prefix still have
// series of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::metrics {

// Values up to this many bytes are kept as they are: every ordinary
// host:port, IPv6 literals included, fits with room to spare.
inline constexpr std::size_t kMaxLabelValueBytes = 128;
// A longer value keeps at most this many bytes of its start, cut between
// two UTF-8 sequences, then "…" and 8 hex digits of a hash of the whole
// value: at most 75 bytes.
inline constexpr std::size_t kLabelValuePrefixBytes = 64;

std::string bounded_label_value(std::string_view value);

}  // namespace ostrel::metrics
