// Records what a server sends to the replay client core until the login has
// succeeded: the seeds of the handshake fuzz target.
//   transport_capture_tool PORT OUTPUT   (server on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ssh/transport/core/tests/replay.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT OUTPUT\n", argv[0]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  // The server's encrypted bytes depend on the keys and cookie drawn here. The handshake fuzz
  // target seeds its core with the same constant, so the recorded stream can be replayed there.
  ostrel::ssh::SeededRandom random(ostrel::ssh::testing::kReplaySeed);
  auto core = ostrel::ssh::testing::replay_core(random);
  ostrel::Bytes captured;
  ostrel::Error err = core->start();
  // Pending output goes out before each blocking read, since the server may be waiting for it
  // before it answers.
  while (!err && !core->authenticated()) {
    const ostrel::Bytes out = core->take_output();
    if (!out.empty() && write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    std::uint8_t buf[16384];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // Stored before the core sees it, so the chunk that completes the login is recorded too. Read
    // boundaries are not kept; the fuzz target cuts its own chunks.
    captured.insert(captured.end(), buf, buf + n);
    err = core->receive(std::span(buf, static_cast<std::size_t>(n)));
  }
  close(fd);
  // Every way out of the loop ends here, and only a completed login gets as far as opening OUTPUT.
  if (!core->authenticated()) {
    std::fprintf(stderr, "login failed: %s\n", err.message().c_str());
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(captured.data()),
                                                 static_cast<std::streamsize>(captured.size()));
  return 0;
}
