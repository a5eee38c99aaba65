// What the core's tests start from: the captured server streams (see
// transport_capture_tool) and a fresh core that has read a server's
// identification and one clear-text packet, whose own packets the test reads.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ssh/transport/core/packet_codec.h"
#include "ssh/transport/core/tests/replay.h"

namespace ostrel::ssh::testing {

inline std::vector<std::filesystem::path> captures() {
  std::vector<std::filesystem::path> out;
  const std::string dir = std::string(OSTREL_SOURCE_DIR) + "/ssh/transport/core/tests/fuzz_corpus/handshake";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path());
  }
  return out;
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh core after the server's identification and one clear-text packet.
struct ClearCore {
  explicit ClearCore(TransportDeadlines deadlines = {}) : core(replay_core(random, deadlines)) {}

  SeededRandom random{1};
  std::unique_ptr<TransportCore> core;
  PacketDecoder from_core;

  Error feed(const Bytes& payload) {
    if (Error err = core->start()) return err;
    const std::string ident = "SSH-2.0-test\r\n";
    Bytes in(ident.begin(), ident.end());
    PacketEncoder enc;
    SeededRandom pad(2);
    if (Error err = enc.encode(payload, pad, in)) return err;
    Error err = core->receive(in);
    Bytes out = core->take_output();
    const std::size_t line_end = std::find(out.begin(), out.end(), '\n') - out.begin();
    from_core.append(std::span(out).subspan(line_end + 1));
    return err;
  }
  // The payloads the core sent after its identification line.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    while (true) {
      auto [p, err] = from_core.next();
      if (err || !p) return out;
      out.emplace_back(p->payload.begin(), p->payload.end());
    }
  }
};

}  // namespace ostrel::ssh::testing
