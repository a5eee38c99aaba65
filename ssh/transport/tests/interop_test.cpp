// Logins and traffic against asyncssh, an independent implementation.
#include <openssl/evp.h>

#include <optional>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/keys/public_key.h"
#include "ssh/transport/tests/segment_count.h"
#include "ssh/transport/tests/test_peer.h"
#include "ssh/transport/transport.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {
namespace {

using testing::PeerProcess;
using testing::run_coroutine;
using testing::script_path;

constexpr std::string_view kIdentification = "SSH-2.0-bridge-client-1.5.2-linux-3ca9505-2026-07-20T06:36:11Z";

std::string base64(const Bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct SeenKey {
  std::string type;
  std::string base64;
  std::string dialled;
  int calls = 0;
};

ClientConfig config_for(SeenKey* seen) {
  ClientConfig c;
  c.user = "token";
  c.password = "secret";
  c.identification = std::string(kIdentification);
  c.handshake_timeout = std::chrono::seconds(20);
  c.host_key_callback = [seen](const std::string& dialled, const asio::ip::tcp::endpoint&, const PublicKey& key) {
    if (seen != nullptr) {
      seen->type = key.type();
      seen->base64 = base64(key.wire());
      seen->dialled = dialled;
      ++seen->calls;
    }
    return Error();
  };
  return c;
}

// A global request the server does not know; asyncssh answers REQUEST_FAILURE.
asio::awaitable<Error> ping(Transport& t) {
  Bytes request = Writer().u8(80).string("ping@transport.test").boolean(true).take();
  if (Error err = co_await t.write_message(request, {})) co_return err;
  auto [reply, err] = co_await t.read_message();
  if (err) co_return err;
  if (Bytes(reply.begin(), reply.end()) != Bytes{82}) co_return Error("unexpected reply");
  co_return Error();
}

// Dials, then pings `pings` times; the first error of either.
Error login_and_ping(const std::string& address, ClientConfig config, int pings) {
  auto result = run_coroutine([&](asio::io_context& io) -> asio::awaitable<Error> {
    auto [t, err] = co_await connect_transport(io.get_executor(), address, config);
    if (err) co_return err;
    for (int i = 0; i < pings; ++i) {
      if (Error perr = co_await ping(*t)) co_return perr;
    }
    co_return Error();
  });
  return result ? *result : Error("coroutine threw");
}

struct AlgorithmCase {
  std::string kex, cipher, mac;
};
void PrintTo(const AlgorithmCase& c, std::ostream* os) { *os << c.kex << "/" << c.cipher << "/" << c.mac; }

class AlgorithmInterop : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(AlgorithmInterop, LogsInAndExchangesMessages) {
  const auto& p = GetParam();
  std::vector<std::string> args;
  ClientConfig config = config_for(nullptr);
  if (!p.kex.empty()) {
    args.insert(args.end(), {"--kex", p.kex});
    config.kex_algorithms = {p.kex};
  }
  if (!p.cipher.empty()) {
    args.insert(args.end(), {"--cipher", p.cipher});
    config.ciphers = {p.cipher};
  }
  if (!p.mac.empty()) {
    args.insert(args.end(), {"--mac", p.mac});
    config.macs = {p.mac};
  }
  PeerProcess peer(script_path("transport_peer.py"), args);
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(login_and_ping(peer.address(), config, 3).message(), "");
  auto version = peer.wait_event("client_version");
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["version"], kIdentification);
  auto auth = peer.wait_event("auth");
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["user"], "token");
  EXPECT_TRUE((*auth)["ok"]);
}

INSTANTIATE_TEST_SUITE_P(
    Kex, AlgorithmInterop,
    ::testing::Values(AlgorithmCase{"curve25519-sha256", "", ""}, AlgorithmCase{"curve25519-sha256@libssh.org", "", ""},
                      AlgorithmCase{"ecdh-sha2-nistp256", "", ""}, AlgorithmCase{"ecdh-sha2-nistp384", "", ""},
                      AlgorithmCase{"ecdh-sha2-nistp521", "", ""}));
INSTANTIATE_TEST_SUITE_P(Cipher, AlgorithmInterop,
                         ::testing::Values(AlgorithmCase{"", "chacha20-poly1305@openssh.com", ""},
                                           AlgorithmCase{"", "aes128-gcm@openssh.com", ""},
                                           AlgorithmCase{"", "aes256-gcm@openssh.com", ""},
                                           AlgorithmCase{"", "aes128-ctr", ""}, AlgorithmCase{"", "aes256-ctr", ""}));
INSTANTIATE_TEST_SUITE_P(Mac, AlgorithmInterop,
                         ::testing::Values(AlgorithmCase{"", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                                           AlgorithmCase{"", "aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
                                           AlgorithmCase{"", "aes256-ctr", "hmac-sha2-256"},
                                           AlgorithmCase{"", "aes128-ctr", "hmac-sha2-512"}));

struct HostKeyCase {
  std::string key_type;      // ssh-keygen's type and size
  std::string algorithm;     // our only host key algorithm, or empty for the defaults
  std::string expected_type; // the type the callback sees
};
void PrintTo(const HostKeyCase& c, std::ostream* os) { *os << c.key_type << "/" << c.algorithm; }

class HostKeyInterop : public ::testing::TestWithParam<std::tuple<HostKeyCase, bool>> {};

TEST_P(HostKeyInterop, CallbackGetsTheServersKey) {
  const auto& [c, cert] = GetParam();
  std::vector<std::string> args{"--key-type", c.key_type};
  if (cert) args.push_back("--cert");
  PeerProcess peer(script_path("transport_peer.py"), args);
  ASSERT_TRUE(peer.started());
  SeenKey seen;
  ClientConfig config = config_for(&seen);
  const std::string suffix = cert ? "-cert-v01@openssh.com" : "";
  if (!c.algorithm.empty()) config.host_key_algorithms = {c.algorithm + suffix};
  EXPECT_EQ(login_and_ping(peer.address(), config, 1).message(), "");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.type, c.expected_type + suffix);
  EXPECT_EQ(seen.base64, peer.hello()["host_key"]);
  EXPECT_EQ(seen.dialled, peer.address());
}

// asyncssh presents RSA certificates only with SHA-1 signatures, which we
// refuse, so RSA keys are covered in their plain form.
INSTANTIATE_TEST_SUITE_P(
    Types, HostKeyInterop,
    ::testing::Values(std::tuple{HostKeyCase{"ed25519", "", "ssh-ed25519"}, false},
                      std::tuple{HostKeyCase{"ed25519", "", "ssh-ed25519"}, true},
                      std::tuple{HostKeyCase{"ecdsa-256", "", "ecdsa-sha2-nistp256"}, false},
                      std::tuple{HostKeyCase{"ecdsa-256", "", "ecdsa-sha2-nistp256"}, true},
                      std::tuple{HostKeyCase{"ecdsa-384", "", "ecdsa-sha2-nistp384"}, false},
                      std::tuple{HostKeyCase{"ecdsa-384", "", "ecdsa-sha2-nistp384"}, true},
                      std::tuple{HostKeyCase{"ecdsa-521", "", "ecdsa-sha2-nistp521"}, false},
                      std::tuple{HostKeyCase{"ecdsa-521", "", "ecdsa-sha2-nistp521"}, true},
                      std::tuple{HostKeyCase{"rsa-2048", "rsa-sha2-256", "ssh-rsa"}, false},
                      std::tuple{HostKeyCase{"rsa-2048", "rsa-sha2-512", "ssh-rsa"}, false}));

TEST(TransportInterop, WrongPasswordFailsTheDial) {
  PeerProcess peer(script_path("transport_peer.py"), {"--password", "other"});
  ASSERT_TRUE(peer.started());
  Error err = login_and_ping(peer.address(), config_for(nullptr), 0);
  EXPECT_EQ(err.message(), "ssh: handshake failed: ssh: unable to authenticate: password refused");
  EXPECT_EQ(err.cause(), Error::Cause::Denied);
}

TEST(TransportInterop, CloseEndsPendingAndLaterCalls) {
  PeerProcess peer(script_path("transport_peer.py"), {});
  ASSERT_TRUE(peer.started());
  auto result = run_coroutine([&](asio::io_context& io) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto [t, err] = co_await connect_transport(io.get_executor(), peer.address(), config_for(nullptr));
    if (err) {
      seen.push_back(err.message());
      co_return seen;
    }
    std::shared_ptr<Transport> transport(std::move(t));
    // A read waiting for a message that never comes is ended by close().
    asio::steady_timer later(io, std::chrono::milliseconds(100));
    later.async_wait([transport](std::error_code) { transport->close(); });
    seen.push_back((co_await transport->read_message()).second.message());
    seen.push_back((co_await transport->read_message()).second.message());
    Bytes message(1, 80);
    seen.push_back((co_await transport->write_message(message, {})).message());
    co_return seen;
  });
  ASSERT_TRUE(result);
  const std::vector<std::string> expected(3, "EOF");
  EXPECT_EQ(*result, expected);
}

// Writes complete while the socket takes their bytes, but what it has not
// taken is bounded: against a server that reads nothing, a write must end up
// waiting instead of queueing without limit.
TEST(TransportInterop, WritesWaitOnceAStalledServerLetsTheBacklogFill) {
  PeerProcess peer(script_path("transport_peer.py"), {"--stop-reading"});
  ASSERT_TRUE(peer.started());
  constexpr std::size_t kMessage = 16 * 1024;
  constexpr std::size_t kLimit = 256u << 20;  // far beyond any socket buffers plus our bound
  auto result = run_coroutine([&](asio::io_context& io) -> asio::awaitable<std::pair<std::size_t, bool>> {
    auto [t, err] = co_await connect_transport(io.get_executor(), peer.address(), config_for(nullptr));
    if (err) co_return std::pair{std::size_t{0}, false};
    std::shared_ptr<Transport> transport(std::move(t));
    auto accepted = std::make_shared<std::size_t>(0);
    auto waiting = std::make_shared<bool>(false);
    asio::co_spawn(io, [transport, accepted, waiting]() -> asio::awaitable<void> {
      while (*accepted < kLimit) {
        // A global request without want-reply, padded to kMessage bytes.
        Bytes message = Writer().u8(80).string("fill@transport.test").boolean(false).take();
        message.resize(kMessage);
        *waiting = true;
        if (co_await transport->write_message(message, {})) co_return;
        *waiting = false;
        *accepted += kMessage;
      }
    }, asio::detached);
    // The writer either reaches the limit or sits in a write that does not complete.
    asio::steady_timer tick(io);
    std::size_t last = ~std::size_t{0};
    while (*accepted < kLimit && *accepted != last) {
      last = *accepted;
      tick.expires_after(std::chrono::milliseconds(500));
      co_await tick.async_wait(asio::use_awaitable);
    }
    const bool stuck = *waiting && *accepted < kLimit;
    transport->close();
    co_return std::pair{*accepted, stuck};
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->second) << result->first << " bytes accepted without waiting";
  EXPECT_GT(result->first, 0u);
}

// Answers on many forwarded connections are made in one round of the event
// loop; one write for all of them spares a system call and a segment for the
// server to wake for per message.
TEST(TransportInterop, MessagesMadeInOneRoundLeaveInOneSegment) {
  PeerProcess peer(script_path("transport_peer.py"), {});
  ASSERT_TRUE(peer.started());
  constexpr int kMessages = 8;
  auto result = run_coroutine([&](asio::io_context& io) -> asio::awaitable<std::optional<std::uint32_t>> {
    auto [t, err] = co_await connect_transport(io.get_executor(), peer.address(), config_for(nullptr));
    if (err) co_return std::nullopt;
    // Let the login's last segments be acknowledged and settled.
    asio::steady_timer settle(io, std::chrono::milliseconds(200));
    co_await settle.async_wait(asio::use_awaitable);
    const std::optional<std::uint32_t> before = testing::data_segments_to(peer.port());
    for (int i = 0; i < kMessages; ++i) {
      // A global request the server drops without an answer.
      const Bytes request = Writer().u8(80).string("quiet@transport.test").boolean(false).take();
      if (co_await t->write_message(request, {})) co_return std::nullopt;
    }
    // Every message is in and the round is over once a ping's reply came back.
    if (co_await ping(*t)) co_return std::nullopt;
    const std::optional<std::uint32_t> after = testing::data_segments_to(peer.port());
    t->close();
    if (!before || !after) co_return std::nullopt;
    co_return *after - *before;
  });
  ASSERT_TRUE(result && *result) << "no connection to the peer, or a message failed";
  // The messages and the ping after them were all made before the round
  // ended. One write per message would send the first on its own.
  EXPECT_EQ(**result, 1u);
}

TEST(TransportInterop, BannerIsSkipped) {
  PeerProcess peer(script_path("transport_peer.py"), {"--banner", "Welcome\r\n"});
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(login_and_ping(peer.address(), config_for(nullptr), 1).message(), "");
}

TEST(TransportInterop, RejectedHostKeyFailsBeforeThePasswordLeaves) {
  PeerProcess peer(script_path("transport_peer.py"), {});
  ASSERT_TRUE(peer.started());
  ClientConfig config = config_for(nullptr);
  config.host_key_callback = [](const std::string&, const asio::ip::tcp::endpoint&, const PublicKey& key) {
    return Error("invalid host key: " + base64(key.wire()));
  };
  Error err = login_and_ping(peer.address(), config, 0);
  EXPECT_EQ(err.message(), "ssh: handshake failed: invalid host key: " + peer.hello()["host_key"].get<std::string>());
  // The peer reports every password it is offered; none may arrive.
  EXPECT_FALSE(peer.wait_event("auth", std::chrono::milliseconds(500)));
}

int count_newkeys(PeerProcess& peer) {
  int n = 0;
  while (peer.wait_event("newkeys", std::chrono::milliseconds(500))) ++n;
  return n;
}

TEST(TransportInterop, MessagesFlowAcrossOurRekeys) {
  PeerProcess peer(script_path("transport_peer.py"), {});
  ASSERT_TRUE(peer.started());
  ClientConfig config = config_for(nullptr);
  config.rekey_bytes = 2048;
  EXPECT_EQ(login_and_ping(peer.address(), config, 200).message(), "");
  // The first exchange and at least three that we started.
  EXPECT_GE(count_newkeys(peer), 4);
}

TEST(TransportInterop, MessagesFlowAcrossServerRekeys) {
  PeerProcess peer(script_path("transport_peer.py"), {"--rekey-bytes", "2048"});
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(login_and_ping(peer.address(), config_for(nullptr), 200).message(), "");
  // The first exchange and at least two that the server started.
  EXPECT_GE(count_newkeys(peer), 3);
}

// Dials, then keeps `count` pings in flight and reads their replies; the
// first read error, or none once every reply arrived.
Error flood_pings(const std::string& address, ClientConfig config, int count) {
  auto result = run_coroutine([&](asio::io_context& io) -> asio::awaitable<Error> {
    auto [t, err] = co_await connect_transport(io.get_executor(), address, config);
    if (err) co_return err;
    std::shared_ptr<Transport> transport(std::move(t));
    asio::co_spawn(io, [transport, count]() -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        const Bytes ping = Writer().u8(80).string("ping@transport.test").boolean(true).take();
        if (co_await transport->write_message(ping, {})) {
          break;
        }
      }
    }, asio::detached);
    Error read_error;
    for (int i = 0; i < count && !read_error; ++i) read_error = (co_await transport->read_message()).second;
    transport->close();
    co_return read_error;
  });
  return result ? *result : Error("coroutine threw");
}

// A relay flips one byte of server-to-client traffic after the handshake. The
// connection must end with an error, never deliver the corrupt message nor
// hang: with a corrupted length the replies that follow fill the claimed size.
class CorruptionInterop : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(CorruptionInterop, FlippedByteEndsTheConnection) {
  const auto& p = GetParam();
  std::vector<std::string> args{"--cipher", p.cipher, "--flip-at", "6000"};
  if (!p.mac.empty()) args.insert(args.end(), {"--mac", p.mac});
  PeerProcess peer(script_path("transport_peer.py"), args);
  ASSERT_TRUE(peer.started());
  Error err = flood_pings(peer.address(), config_for(nullptr), 3000);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is_eof()) << err.message();
  EXPECT_TRUE(err.message().starts_with("ssh: incoming packet: ") || err.message().starts_with("ssh: invalid packet"))
      << err.message();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CorruptionInterop,
                         ::testing::Values(AlgorithmCase{"", "chacha20-poly1305@openssh.com", ""},
                                           AlgorithmCase{"", "aes128-gcm@openssh.com", ""},
                                           AlgorithmCase{"", "aes256-gcm@openssh.com", ""},
                                           AlgorithmCase{"", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                                           AlgorithmCase{"", "aes256-ctr", "hmac-sha2-512"}));

TEST(TransportDial, RefusedConnectionIsWordedLikeADial) {
  // A port that was just free: bind, note it, close.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Error err = login_and_ping(address, config_for(nullptr), 0);
  EXPECT_EQ(err.message(), "dial tcp " + address + ": connect: connection refused");
}

TEST(TransportDial, AddressWithoutPortFails) {
  Error err = login_and_ping("127.0.0.1", config_for(nullptr), 0);
  EXPECT_EQ(err.message(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace ostrel::ssh
