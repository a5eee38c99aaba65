// Base64 with the standard alphabet and padding (RFC 4648 section 4).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::json {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// Strict: a length that is a multiple of 4, padding only at the end and
// exactly as needed, no characters outside the alphabet (no whitespace), and
// zero bits in the unused part of the last character.
std::pair<Bytes, Error> base64_decode(std::string_view text);

}  // namespace ostrel::json
