// Arbitrary bytes through the lenient reader with a nested record description.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string a, b, c;
  std::vector<std::string> list, inner_list;
  // The chain returns a reference to a temporary; auto copies the Schema while that temporary
  // still lives, where a reference would dangle.
  const auto schema = ostrel::json::Schema()
                          .string("AccessToken", &a)
                          .string("TokenSecret", &b)
                          .string_list("Servers", &list)
                          .object("config", ostrel::json::Schema().string("x", &c).string_list("l", &inner_list));
  const ostrel::Error err = ostrel::json::decode(std::string_view(reinterpret_cast<const char*>(data), size), schema);
  // Besides surviving the input, decode must give every failure a message. Which documents fail is
  // not checked here.
  if (err && err.message().empty()) __builtin_trap();
  return 0;
}
