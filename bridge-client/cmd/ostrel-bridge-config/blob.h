// The initialisation blob: base64 of "user:password@url", as issued by the
// service for one registration.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::setup {

struct configBlob {
  std::string Username;
  std::string Password;
  std::string URL;
};

// Line feeds and carriage returns anywhere in the blob are ignored, as are
// those ending the decoded URL. The user name ends at the first ":", the
// password at the first "@" after it, so the URL may hold both.
std::pair<configBlob, Error> parseConfigBlob(std::string_view blob);

}  // namespace ostrel::setup
