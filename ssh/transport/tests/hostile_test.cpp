// A misbehaving server ends the attempt with a clear error: no crash, no hang,
// no password sent, and the host key check only ever sees a proven key. Before
// and after login, a server that floods us without reading, or that starts a
// key exchange and never finishes it, costs bounded memory and ends the
// connection with an error that names the wait that ran out.
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/keys/public_key.h"
#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/tests/test_peer.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/transport_session.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {
namespace {

using testing::PeerProcess;
using testing::run_coroutine;
using testing::script_path;

struct HostileCase {
  std::string name;
  std::string error;  // the text the dial's error must contain
};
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
  config.handshake_timeout = std::chrono::milliseconds(c.name == "silent" ? 300 : 10000);
  config.host_key_callback = [&checks](const std::string&, const asio::ip::tcp::endpoint&, const PublicKey&) {
    ++checks;
    return Error();
  };
  auto err = run_coroutine([&](asio::io_context& io) -> asio::awaitable<Error> {
    auto [t, e] = co_await connect_transport(io.get_executor(), server.address(), config);
    co_return e;
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message().starts_with("ssh: handshake")) << err->message();
  EXPECT_NE(err->message().find(c.error), std::string::npos) << err->message();
  EXPECT_EQ(checks, 0);
}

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

// A connection to `port` built the way the dial builds it, with `deadlines`
// of the test's choosing; a small socket send buffer, when given, makes our
// output back up into our own account at once.
asio::awaitable<std::pair<std::shared_ptr<TransportSession>, Error>> connect_by_hand(
    asio::io_context& io, int port, TransportDeadlines deadlines, int send_buffer = 0) {
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer), ec);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (cec) co_return std::pair{nullptr, Error("connect: " + cec.message())};
  CoreSettings settings;
  settings.identification = "SSH-2.0-ostrel-test";
  settings.user = "token";
  settings.password = "secret";
  settings.algorithms = algorithm_preferences(ClientConfig{}).first;
  settings.check_host_key = [](const PublicKey&) { return Error(); };
  co_return std::pair{std::make_shared<TransportSession>(std::move(socket), std::move(settings),
                                                            std::chrono::seconds(3600), deadlines),
                      Error()};
}

TransportDeadlines short_deadlines(std::chrono::milliseconds key_exchange, std::chrono::milliseconds drain) {
  TransportDeadlines d;
  d.key_exchange = key_exchange;
  d.drain = drain;
  return d;
}

struct BoundedRun {
  Error end;             // how the connection ended
  std::size_t peak = 0;  // the most unsent output seen
  bool logged_in = false;
};

// Logs in and reads messages until the connection ends, sampling its unsent
// output all along. A run whose output passes four times the bound, or that
// has not ended after two minutes, is closed by the test.
BoundedRun run_bounded(int port, TransportDeadlines deadlines) {
  auto result = run_coroutine([&](asio::io_context& io) -> asio::awaitable<BoundedRun> {
    BoundedRun run;
    auto [connection, err] = co_await connect_by_hand(io, port, deadlines, 16 * 1024);
    if (err) {
      run.end = err;
      co_return run;
    }
    auto ended = std::make_shared<std::optional<Error>>();
    auto logged_in = std::make_shared<bool>(false);
    asio::co_spawn(io, [connection, ended, logged_in]() -> asio::awaitable<void> {
      Error err = co_await connection->handshake();
      *logged_in = !err;
      while (!err) err = (co_await connection->read_message()).second;
      *ended = err;
    }, asio::detached);

    asio::steady_timer tick(io);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!*ended) {
      run.peak = std::max(run.peak, connection->unsent());
      if (run.peak > 4 * TransportSession::kMaxUnsentOutput || std::chrono::steady_clock::now() > give_up) {
        connection->close();
      }
      tick.expires_after(std::chrono::milliseconds(2));
      co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    run.end = **ended;
    run.logged_in = *logged_in;
    co_return run;
  });
  return result ? *result : BoundedRun{Error("coroutine threw")};
}

struct FloodCase {
  std::string name;
  std::string script;
  std::vector<std::string> args;
  bool logs_in;
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodWithoutReading : public ::testing::TestWithParam<FloodCase> {};

// Every message gets a reply we make ourselves; the server reads none of them.
// Our output stops growing at the bound (we stop reading), and the connection
// ends once it has not drained in time. The deadline leaves room for the
// flood to fill our output after the socket stopped taking it: a megabyte of
// replies, message by message, under a sanitizer on a loaded machine.
TEST_P(FloodWithoutReading, UnsentOutputStaysBoundedAndTheConnectionEnds) {
  const auto& c = GetParam();
  PeerProcess peer(script_path(c.script), c.args);
  ASSERT_TRUE(peer.started());
  const BoundedRun run = run_bounded(peer.port(), short_deadlines(std::chrono::seconds(60), std::chrono::seconds(6)));
  EXPECT_EQ(run.logged_in, c.logs_in);
  EXPECT_EQ(run.end.message(), "ssh: output to the server did not drain within 6s");
  EXPECT_LE(run.peak, TransportSession::kMaxUnsentOutput);
  // The flood did reach the point where reading stops.
  EXPECT_GT(run.peak, TransportSession::kMaxUnsentOutput - TransportCore::kMaxOutputPerReceive);
}

// AES-CTR with a long MAC makes each of our replies bigger, so the flood
// reaches the bound sooner.
const std::vector<std::string> kFastFlood = {"--cipher", "aes128-ctr", "--mac", "hmac-sha2-512"};

std::vector<std::string> after_login(const std::string& mode) {
  std::vector<std::string> args{"--after-login", mode};
  args.insert(args.end(), kFastFlood.begin(), kFastFlood.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FloodWithoutReading,
    ::testing::Values(FloodCase{"before_login", "transport_hostile_server.py", {"--case", "flood_unknown"}, false},
                      FloodCase{"after_login", "transport_peer.py", after_login("flood"), true},
                      FloodCase{"after_login_in_key_exchange", "transport_peer.py", after_login("kexinit_flood"),
                                true}));

// A server that starts a key exchange after login and never finishes it, while
// it keeps reading (so no socket timeout ever fires), ends the connection.
TEST(KeyExchangeDeadline, StalledExchangeAfterLoginEndsTheConnection) {
  PeerProcess peer(script_path("transport_peer.py"), {"--after-login", "stall_kex"});
  ASSERT_TRUE(peer.started());
  const BoundedRun run =
      run_bounded(peer.port(), short_deadlines(std::chrono::milliseconds(3500), std::chrono::seconds(60)));
  EXPECT_TRUE(run.logged_in);
  EXPECT_EQ(run.end.message(), "ssh: key exchange did not complete within 3500ms");
  EXPECT_TRUE(peer.wait_event("misbehaving"));
}

// A server that stops reading after login: our output backs up until writers
// wait for room, and nothing but the output's own deadline ends that wait
// (no reading is held up, and the kernel keeps the TCP connection alive).
TEST(OutputDeadline, WritersWaitingOnAServerThatStopsReadingEndTheConnection) {
  PeerProcess peer(script_path("transport_peer.py"), {"--stop-reading"});
  ASSERT_TRUE(peer.started());
  auto result = run_coroutine([&](asio::io_context& io) -> asio::awaitable<Error> {
    auto [connection, cerr] = co_await connect_by_hand(
        io, peer.port(), short_deadlines(std::chrono::seconds(60), std::chrono::seconds(2)), 16 * 1024);
    if (cerr) co_return cerr;
    if (Error err = co_await connection->handshake()) co_return err;
    asio::co_spawn(io, [connection]() -> asio::awaitable<void> {
      while (!(co_await connection->read_message()).second) {
      }
    }, asio::detached);
    // A test that would otherwise hang ends here: far beyond the deadline.
    asio::steady_timer give_up(io, std::chrono::minutes(2));
    give_up.async_wait([connection](std::error_code ec) {
      if (!ec) connection->close();
    });
    Bytes message = Writer().u8(80).string("fill@transport.test").boolean(false).take();
    message.resize(16 * 1024);
    for (;;) {
      if (Error err = co_await connection->write_message(message, {})) {
        give_up.cancel();
        co_return err;
      }
    }
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "ssh: output to the server did not drain within 2s");
}

// A socket that takes no more: a write completes only once the socket has
// taken its message, so nothing of a completed write waits in our queue and
// the writer's next message is chosen only when the socket can take it (a
// reply queued meanwhile then goes before a bulk channel's next packet).
TEST(BackedUpSocket, AWriteCompletesOnlyOnceTheSocketHasTakenItsMessage) {
  PeerProcess peer(script_path("transport_peer.py"), {"--stop-reading"});
  ASSERT_TRUE(peer.started());
  struct Progress {
    int completed = 0;
    std::size_t most_unsent_after = 0;  // our queue when a write completed
  };
  auto progress = std::make_shared<Progress>();
  auto waiting = run_coroutine([&](asio::io_context& io) -> asio::awaitable<std::optional<std::size_t>> {
    auto [connection, cerr] = co_await connect_by_hand(
        io, peer.port(), short_deadlines(std::chrono::seconds(60), std::chrono::seconds(60)), 16 * 1024);
    if (cerr) co_return std::nullopt;
    const Error login = co_await connection->handshake();
    if (login) co_return std::nullopt;
    asio::co_spawn(io, [connection, progress]() -> asio::awaitable<void> {
      Bytes message = Writer().u8(80).string("fill@transport.test").boolean(false).take();
      message.resize(32 * 1024);
      for (;;) {
        const Error err = co_await connection->write_message(message, {});
        if (err) break;  // the close below
        ++progress->completed;
        progress->most_unsent_after = std::max(progress->most_unsent_after, connection->unsent());
      }
    }, asio::detached);
    // Long enough to fill the socket and the server's receive buffer many times over.
    asio::steady_timer filled(io, std::chrono::seconds(1));
    co_await filled.async_wait(asio::use_awaitable);
    const std::size_t held = connection->unsent();
    connection->close();
    co_return held;
  });
  ASSERT_TRUE(waiting) << "no login";
  EXPECT_GT(progress->completed, 0);
  EXPECT_GT(*waiting, 0u) << "the socket never backed up";
  EXPECT_EQ(progress->most_unsent_after, 0u);
}

// Key exchanges that do complete never trip the deadline, however many there are.
TEST(KeyExchangeDeadline, CompletedExchangesDoNotTripIt) {
  PeerProcess peer(script_path("transport_peer.py"), {"--rekey-bytes", "2048"});
  ASSERT_TRUE(peer.started());
  auto result = run_coroutine([&](asio::io_context& io) -> asio::awaitable<Error> {
    auto [connection, cerr] = co_await connect_by_hand(
        io, peer.port(), short_deadlines(std::chrono::seconds(3), std::chrono::seconds(60)));
    if (cerr) co_return cerr;
    if (Error err = co_await connection->handshake()) co_return err;
    // Pings for three times the deadline, the server rekeying every 2 KiB it sends.
    asio::steady_timer pause(io);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(9);
    while (std::chrono::steady_clock::now() < until) {
      const Bytes ping = {80, 0, 0, 0, 4, 'p', 'i', 'n', 'g', 1};
      if (Error err = co_await connection->write_message(ping, {})) co_return err;
      auto [reply, err] = co_await connection->read_message();
      if (err) co_return err;
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    connection->close();
    co_return Error();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "");
  int newkeys = 0;
  while (peer.wait_event("newkeys", std::chrono::milliseconds(500))) ++newkeys;
  EXPECT_GE(newkeys, 3);
}

}  // namespace
}  // namespace ostrel::ssh
