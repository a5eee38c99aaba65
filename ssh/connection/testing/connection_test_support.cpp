/*
 * Runs a test body as a coroutine on the same io_context as the client and plays the server's half
 * of common exchanges. The helpers that open a session or a listener start the client's operation
 * as its own task, take its request from the link, send the reply and then wait for the result.
 * Awaiting the operation directly would hang, because the coroutine that must reply would itself
 * be waiting. When the body is done the client is closed, which has to let every remaining task
 * finish.
 */
#include "ssh/connection/testing/connection_test_support.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel::ssh::testing {

// Each round queues this coroutine behind the work already posted, so ready tasks get a turn. A
// chain of work needing more turns than `rounds` may still be unfinished on return.
asio::awaitable<void> settle(int rounds) {
  for (int i = 0; i < rounds; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void ConnectionTest::run(std::function<asio::awaitable<void>()> body) {
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
        client->close();
      },
      [](std::exception_ptr e) {
        // Rethrown out of io.run_for(), so an exception in the body reaches the test.
        if (e) std::rethrow_exception(e);
      });
  // Returns early once no work is left, which is what marks io as stopped. The limit turns a hang
  // into the two failures below.
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(finished) << "the test body did not finish";
  EXPECT_TRUE(io.stopped()) << "tasks were still waiting after the connection ended";
}

asio::awaitable<Message> ConnectionTest::expect(std::uint8_t number) {
  Message m;
  m.raw = co_await link->next();
  EXPECT_EQ(m.number(), number);
  co_return m;
}

asio::awaitable<std::uint64_t> ConnectionTest::window_given_back(std::uint32_t recipient) {
  std::uint64_t given = 0;
  // Looks only at messages already queued and never waits for more, so call settle() first. With
  // nothing queued the result is 0.
  while (link->pending() > 0) {
    Message adjust = co_await expect(msg::kChannelWindowAdjust);
    Reader r = adjust.body();
    std::uint32_t to = 0, bytes = 0;
    EXPECT_TRUE(r.u32(to) && r.u32(bytes) && r.at_end());
    EXPECT_EQ(to, recipient);
    given += bytes;
  }
  co_return given;
}

asio::awaitable<std::shared_ptr<Channel>> ConnectionTest::open_session(std::uint32_t server_id, std::uint32_t window,
                                                                       std::uint32_t max_packet,
                                                                       std::uint32_t* client_id) {
  auto opened = start(ex(), client->open_session());
  Message open = co_await expect(msg::kChannelOpen);
  Reader r = open.body();
  std::string type;
  std::uint32_t sender = 0;
  EXPECT_TRUE(r.string(type) && r.u32(sender));
  // The reply is addressed to the client's number; server_id is the number the client must put on
  // its own messages for this channel.
  link->send(Writer().u8(msg::kChannelOpenConfirmation).u32(sender).u32(server_id).u32(window).u32(max_packet).take());
  if (client_id) *client_id = sender;
  auto [channel, err] = co_await result(opened);
  EXPECT_FALSE(err) << err.message();
  co_return channel;
}

asio::awaitable<std::shared_ptr<Listener>> ConnectionTest::listen(std::string address) {
  auto listening = start(ex(), client->listen("tcp", address));
  co_await expect(msg::kGlobalRequest);
  // This success names no port, so `address` must have a nonzero one: for port 0, listen() would
  // find no valid port and fail.
  link->send(Bytes{msg::kRequestSuccess});
  auto [listener, err] = co_await result(listening);
  EXPECT_FALSE(err) << err.message();
  co_return listener;
}

void ConnectionTest::forward(std::uint32_t sender, std::string_view host, std::uint32_t port,
                             std::string_view originator, std::uint32_t originator_port, std::uint32_t max_packet) {
  link->send(Writer()
                 .u8(msg::kChannelOpen)
                 .string("forwarded-tcpip")
                 .u32(sender)
                 .u32(1 << 20)
                 .u32(max_packet)
                 .string(host)
                 .u32(port)
                 .string(originator)
                 .u32(originator_port)
                 .take());
}

void ConnectionTest::data(std::uint32_t recipient, std::string_view text) {
  link->send(Writer().u8(msg::kChannelData).u32(recipient).string(text).take());
}

}  // namespace ostrel::ssh::testing
