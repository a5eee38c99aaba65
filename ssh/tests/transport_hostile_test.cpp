// A misbehaving server ends the attempt with a clear error: no crash, no hang,
// no password sent, and the host key check only ever sees a proven key.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "ssh/public_key.h"
#include "ssh/tests/transport_test_peer.h"
#include "ssh/transport.h"

namespace ostrel::ssh {
namespace {

using testing::PeerProcess;
using testing::run_coroutine;
using testing::script_path;

// The name does double duty: it is passed to the server script to select the misbehaviour, and the
// test uses it to pick the timeout.
struct HostileCase {
  std::string name;
  std::string error;  // the text the dial's error must contain
};
// GoogleTest finds this by argument-dependent lookup and prints the case name for the parameter
// instead of its raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, AttemptFailsCleanly) {
  const auto& c = GetParam();
  PeerProcess server(script_path("transport_hostile_server.py"), {"--case", c.name});
  ASSERT_TRUE(server.started());
  int checks = 0;
  ClientConfig config;
  config.user = "token";
  config.password = "secret";
  // The silent server can only end in a timeout, so a short one keeps that case quick. The others
  // get ten seconds, so that the fault under test, and not the clock, ends the attempt.
  config.handshake_timeout = std::chrono::milliseconds(c.name == "silent" ? 300 : 10000);
  // Accepts any key and counts the calls. A failure therefore cannot come from a rejected key, and
  // the count shows whether the client asked about a key at all.
  config.host_key_callback = [&checks](const std::string&, const asio::ip::tcp::endpoint&, const PublicKey&) {
    ++checks;
    return Error();
  };
  auto err = run_coroutine([&](asio::io_context& io) -> asio::awaitable<Error> {
    auto [t, e] = co_await connect_transport(io.get_executor(), server.address(), config);
    co_return e;
  });
  // Stops the test when the coroutine left no result, since the checks below dereference it.
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message().starts_with("ssh: handshake")) << err->message();
  // The expected texts are fragments, so this searches for them; the shared prefix is checked
  // separately above.
  EXPECT_NE(err->message().find(c.error), std::string::npos) << err->message();
  // Holds for every case, even "bad_signature": a key whose signature does not verify must not
  // reach the callback.
  EXPECT_EQ(checks, 0);
}

// Each entry becomes its own test with a fresh server process. A length of 1001 is misaligned
// because, with its four-byte length field, the packet takes 1005 bytes, which is not a multiple
// of 8. Two entries expect the same closed-connection text, so for those only the name tells which
// behaviour failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileServer,
    ::testing::Values(
        HostileCase{"long_identification", "identification line longer than 255 bytes"},
        HostileCase{"too_many_lines", "too many lines before the server's identification"},
        HostileCase{"too_much_preamble", "too much data before the server's identification"},
        HostileCase{"nul_in_identification", "NUL byte"},
        HostileCase{"ssh1_only", "unsupported protocol version"},
        HostileCase{"oversized_packet", "invalid packet length 1048576"},
        HostileCase{"misaligned_length", "invalid packet length 1001"},
        HostileCase{"short_padding", "invalid packet padding"},
        HostileCase{"ignore_before_strict_kexinit", "KEXINIT was not the server's first message"},
        HostileCase{"debug_during_strict_kex", "unexpected message 4 during strict key exchange"},
        HostileCase{"newkeys_before_reply", "unexpected message 21"},
        HostileCase{"no_common_kex", "no common key exchange algorithm"},
        HostileCase{"zero_x25519_point", "ephemeral public key is invalid"},
        HostileCase{"point_off_curve", "ephemeral public key is invalid"},
        HostileCase{"bad_signature", "host key signature"},
        HostileCase{"malformed_reply", "malformed key exchange reply"},
        HostileCase{"eof_during_kex", "connection closed during the key exchange"},
        HostileCase{"disconnect", "disconnected by server: go away (reason 2)"},
        HostileCase{"wrong_guess_dropped", "connection closed during the key exchange"},
        HostileCase{"silent", "ssh: handshake timed out"}));

}  // namespace
}  // namespace ostrel::ssh
