#include "bridge-client/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/json.h"

namespace ostrel::bridge {

namespace {

// The operating system's wording, starting in lower case as error texts do
// when they are wrapped into a longer message.
std::string errno_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Everything that could be read; a failure ends the content early.
std::string read_all(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::pair<BridgeConfigFile, Error> ReadConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {BridgeConfigFile{}, Error("stat " + path + ": " + errno_text(errno))};

  BridgeConfigFile record;
  const auto schema = json::Schema()
                          .string("AccessToken", &record.Username)
                          .string("TokenSecret", &record.Password)
                          .string_list("Servers", &record.Servers);
  if (Error err = json::decode(read_all(path), schema)) return {BridgeConfigFile{}, err};
  return {std::move(record), Error()};
}

std::string EncodeConfigFile(const BridgeConfigFile& f) {
  return "{\"AccessToken\":" + json::quote(f.Username) + ",\"TokenSecret\":" + json::quote(f.Password) +
         ",\"Servers\":" + json::string_array(f.Servers) + "}";
}

}  // namespace ostrel::bridge
