// Input clean-up before strict parsing: the reader promises U+FFFD for
// malformed text where a strict parser would reject the whole document.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::json {

// Replaces each byte that is not part of valid UTF-8 with U+FFFD, and inside
// string literals each \u escape of an unpaired surrogate with \ufffd.
// Anything else, valid or not, is copied unchanged for the parser to judge.
std::string sanitize(std::string_view text);

}  // namespace ostrel::json
