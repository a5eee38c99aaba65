/*
 * Strips line breaks from the text, decodes it and cuts the result at two separators searched for
 * left to right; any failure returns an empty record with an error.
 */
#include "bridge-client/cmd/ostrel-bridge-config/blob.h"

#include "json/base64.h"

namespace ostrel::setup {

std::pair<configBlob, Error> parseConfigBlob(std::string_view blob) {
  if (blob.empty()) return {{}, Error("init value is missing")};

  std::string compact;
  compact.reserve(blob.size());
  for (char c : blob) {
    if (c != '\n' && c != '\r') compact.push_back(c);
  }
  auto [bytes, err] = json::base64_decode(compact);
  if (err) return {{}, err};
  const std::string text(bytes.begin(), bytes.end());

  const auto colon = text.find(':');
  if (colon == std::string::npos) return {{}, Error("init value has no user name separator")};
  const auto at = text.find('@', colon + 1);
  if (at == std::string::npos) return {{}, Error("init value has no password separator")};

  // For "ab:cd@h", colon is 2 and at is 5, so the password is 5 - 2 - 1 = 2 characters from index
  // 3.
  configBlob out;
  out.Username = text.substr(0, colon);
  out.Password = text.substr(colon + 1, at - colon - 1);
  out.URL = text.substr(at + 1);
  while (!out.URL.empty() && (out.URL.back() == '\n' || out.URL.back() == '\r')) out.URL.pop_back();
  return {std::move(out), Error()};
}

}  // namespace ostrel::setup
