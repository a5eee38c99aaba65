// Apart from the tests that include Asio: its headers bring glibc's tcp_info,
// which lacks the segment counts of the kernel's.
#include "ssh/transport/tests/segment_count.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostrel::ssh::testing {

std::optional<std::uint32_t> data_segments_to(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    struct tcp_info info {};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return info.tcpi_data_segs_out;
  }
  return std::nullopt;
}

}  // namespace ostrel::ssh::testing
