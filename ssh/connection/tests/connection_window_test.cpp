// Flow control of what the client receives: a stalled reader holds at most
// a quarter more than its window, whatever the message sizes, and the window
// granted across all channels stays within the connection's budget.
#include <algorithm>
#include <array>
#include <numeric>
#include <set>
#include <span>
#include <vector>

#include <asio/detached.hpp>

#include "ssh/connection/core/channel_buffer.h"
#include "ssh/connection/connection.h"
#include "ssh/connection/testing/connection_test_support.h"

namespace ostrel::ssh::testing {
namespace {

// Emptied whole blocks go to the connection's pool and the next channel
// fills them; the pool keeps no more than its bound, and no partial block.
TEST(BlockPool, HandsEmptiedBlocksToTheNextChannelWithinItsBound) {
  BlockPool pool;
  std::size_t account = 0;
  std::set<const std::uint8_t*> used;
  const Bytes data(ChannelBuffer::kBlock * (BlockPool::kMaxBlocks + 8), 0x5a);
  {
    ChannelBuffer first(&account, &pool);
    first.append(data, 0);
    std::vector<std::span<const std::uint8_t>> views(BlockPool::kMaxBlocks + 8);
    ASSERT_EQ(first.lend(views), views.size());
    for (const auto view : views) used.insert(view.data());
    first.consume(ChannelBuffer::kBlock);  // one block emptied while the channel lives
    EXPECT_EQ(pool.held(), ChannelBuffer::kBlock);
  }
  EXPECT_EQ(account, 0u);
  EXPECT_EQ(pool.held(), BlockPool::kMaxBlocks * ChannelBuffer::kBlock) << "the rest was freed";

  ChannelBuffer next(&account, &pool);
  next.append(Bytes{1, 2, 3}, ChannelBuffer::kBlock);
  std::array<std::span<const std::uint8_t>, 1> view;
  ASSERT_EQ(next.lend(view), 1u);
  EXPECT_TRUE(used.contains(view[0].data())) << "a block from the pool";
  EXPECT_EQ(Bytes(view[0].begin(), view[0].end()), (Bytes{1, 2, 3})) << "nothing of what it held before";
  next.consume(3);
  EXPECT_EQ(pool.held(), BlockPool::kMaxBlocks * ChannelBuffer::kBlock);

  // A small window makes a smaller block, which is freed, not kept.
  next.append(Bytes(100, 7), 0);
  next.clear();
  EXPECT_EQ(pool.held(), BlockPool::kMaxBlocks * ChannelBuffer::kBlock);
  EXPECT_EQ(account, 0u);
}

TEST(ChannelBuffer, HoldsAtMostAQuarterMoreThanItsWindowWhateverTheMessageSizes) {
  struct Case {
    std::string_view name;
    std::vector<std::size_t> sizes;  // repeated until the window is full
  };
  const Case cases[] = {
      {"large then tiny", {2049, 1}},
      {"one byte at a time", {1}},
      {"just over a block then tiny", {ChannelBuffer::kBlock + 1, 1}},
      {"bulk", {131072}},
      {"mixed", {7, 30000, 1, 2048, 2049, 5, 16383}},
  };
  // One pool for every case, so later cases fill blocks an earlier one emptied.
  BlockPool pool;
  for (std::size_t window : {std::size_t{ConnectionCore::kWindow}, std::size_t{ConnectionCore::kMinWindowGrant}}) {
    for (const Case& c : cases) {
      ChannelBuffer buffer(nullptr, &pool);
      std::size_t sent = 0, taken = 0, next = 0;
      auto fill = [&] {
        // As the connection does: never beyond the window the reader left.
        while (buffer.size() < window) {
          const std::size_t room = window - buffer.size();
          const std::size_t n = std::min(c.sizes[next++ % c.sizes.size()], room);
          Bytes data(n);
          for (auto& b : data) b = static_cast<std::uint8_t>(sent++ % 251);
          buffer.append(data, room - n);
        }
      };
      fill();
      EXPECT_LE(buffer.held(), window + window / 4) << c.name << " window " << window;
      // A reader that takes a little and stalls again: the block it is part-way
      // through counts too.
      Bytes out(window / 3 + 1);
      taken += buffer.read(out);
      fill();
      EXPECT_LE(buffer.held(), window + window / 4) << c.name << " window " << window << " after a partial read";
      // Nothing lost or reordered on the way.
      Bytes rest(buffer.size());
      ASSERT_EQ(buffer.read(rest), rest.size());
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != static_cast<std::uint8_t>((taken + i) % 251)) {
          ADD_FAILURE() << c.name << ": byte " << taken + i << " differs";
          break;
        }
      }
      EXPECT_EQ(buffer.held(), 0u) << "an empty buffer holds nothing";
    }
  }
}

// The connection's one account: data received and not yet read, by the heap
// it holds, plus output the server has not taken.
TEST(ConnectionMemory, CountsUnreadDataByHeapAndUnwrittenOutput) {
  asio::io_context io;
  auto link = std::make_shared<FakeLink>(io.get_executor());
  auto connection = std::make_shared<Connection>(make_fake_transport(link), kReplyTimeout);
  connection->start();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opening = start(io.get_executor(), connection->open_session());
        co_await link->next();
        link->send(Writer().u8(msg::kChannelOpenConfirmation).u32(0).u32(9).u32(100).u32(32768).take());
        auto [channel, err] = co_await result(opening);
        EXPECT_FALSE(err);
        if (err) co_return;
        EXPECT_EQ(connection->memory_held(), 0u);

        link->send(Writer().u8(msg::kChannelData).u32(0).string("abc").take());
        link->send(Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take());
        co_await settle();
        // Three bytes take a whole block: the heap counts, not the bytes.
        EXPECT_EQ(connection->memory_held(), ChannelBuffer::kBlock + 1) << "a block and the unread one-byte reply";

        Bytes buf(8);
        const auto [n, read_err] = co_await channel->read_some(buf);
        EXPECT_FALSE(read_err);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(connection->memory_held(), 1u) << "the emptied block is freed";
        const Bytes reply = co_await link->next();
        EXPECT_EQ(reply, Bytes{msg::kRequestFailure});
        EXPECT_EQ(connection->memory_held(), 0u);
        connection->end(Error::EndOfStream());
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
}

std::uint32_t u32_at(const Message& m, int field) {
  Reader r = m.body();
  std::uint32_t v = 0;
  for (int i = 0; i <= field; ++i) EXPECT_TRUE(r.u32(v));
  return v;
}

TEST_F(ConnectionTest, EveryChannelUpToTheCapStartsWithItsFloorAndStalledOnesHoldNoMore) {
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await listen("127.0.0.1:5000");
    std::vector<std::shared_ptr<Channel>> channels;
    std::vector<std::uint32_t> windows;  // by server id = index
    std::vector<std::uint32_t> own;      // the client's id for each
    const std::uint32_t total = ConnectionCore::kMaxChannels;
    for (std::uint32_t batch = 0; batch < total; batch += ConnectionCore::kMaxWaitingOpens) {
      for (std::uint32_t i = batch; i < batch + ConnectionCore::kMaxWaitingOpens; ++i) forward(i, "127.0.0.1", 5000);
      for (std::uint32_t i = batch; i < batch + ConnectionCore::kMaxWaitingOpens; ++i) {
        auto [ch, err] = co_await listener->accept();
        EXPECT_FALSE(err);
        channels.push_back(std::move(ch));
        Message confirm = co_await expect(msg::kChannelOpenConfirmation);
        EXPECT_EQ(u32_at(confirm, 0), i);
        own.push_back(u32_at(confirm, 1));
        windows.push_back(u32_at(confirm, 2));
      }
    }
    // Every window the server was given, it uses up; nobody reads.
    for (std::uint32_t i = 0; i < total; ++i) {
      for (std::uint32_t sent = 0; sent < windows[i]; sent += 32768) {
        link->send(Writer().u8(msg::kChannelData).u32(own[i]).string(Bytes(std::min(32768u, windows[i] - sent), 'x')).take());
      }
    }
    co_await settle();
    for (std::uint32_t i = 0; i < total; ++i) {
      EXPECT_EQ(windows[i], ConnectionCore::kStartWindow) << "channel " << i << ", whatever the others hold";
    }
    EXPECT_EQ(link->pending(), 0u) << "no window grew while nobody read";
    EXPECT_FALSE(link->closed());

    // A reader that takes its data gets window back at once.
    std::vector<std::uint8_t> buf(windows.front());
    for (std::size_t taken = 0; taken < windows.front();) {
      auto [n, err] = co_await channels.front()->read_some(std::span(buf).subspan(taken));
      EXPECT_FALSE(err);
      if (err) break;
      taken += n;
    }
    co_await settle();
    Message adjust = co_await expect(msg::kChannelWindowAdjust);
    EXPECT_EQ(u32_at(adjust, 0), 0u);
    EXPECT_GE(u32_at(adjust, 1), ConnectionCore::kStartWindow);
    EXPECT_EQ(link->pending(), 0u);
  });
}

// Over the fake link the round trips the core measures are the machine's
// scheduling, so how far the window grows is not fixed here (the core's
// tests size it over simulated paths, on their own clock); what holds on any
// path is that it grows past the floor at once and stays within the largest
// window, however many rounds.
TEST_F(ConnectionTest, AForwardedChannelWhoseReaderKeepsUpGrowsPastItsFloorWithinTheLargestWindow) {
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await listen("127.0.0.1:5000");
    forward(7, "127.0.0.1", 5000);
    auto [channel, err] = co_await listener->accept();
    EXPECT_FALSE(err);
    if (err) co_return;
    const Message confirm = co_await expect(msg::kChannelOpenConfirmation);
    const std::uint32_t own = u32_at(confirm, 1);
    std::uint64_t window = u32_at(confirm, 2);
    EXPECT_EQ(window, ConnectionCore::kWindowFloor);
    // The server sends all the window it has, the reader takes it all.
    std::vector<std::uint64_t> grants;
    std::vector<std::uint8_t> buf(ConnectionCore::kMaxWindow);
    while (grants.size() < 8) {
      for (std::uint64_t sent = 0; sent < window; sent += 32768) {
        link->send(Writer().u8(msg::kChannelData).u32(own).string(Bytes(std::min<std::uint64_t>(32768, window - sent), 'x')).take());
      }
      for (std::uint64_t taken = 0; taken < window;) {
        auto [n, rerr] = co_await channel->read_some(std::span(buf).first(window - taken));
        EXPECT_FALSE(rerr);
        if (rerr) co_return;
        taken += n;
      }
      co_await settle();
      // Adjustments may come in several steps while the reader takes the data.
      const std::uint64_t granted = co_await window_given_back(7);
      grants.push_back(granted);
      window = granted;
    }
    EXPECT_GE(grants.front(), 2 * ConnectionCore::kWindowFloor) << "grown past the floor after one round";
    for (const std::uint64_t granted : grants) {
      EXPECT_GE(granted, ConnectionCore::kWindowFloor);
      EXPECT_LE(granted, ConnectionCore::kMaxWindow);
    }
  });
}

}  // namespace
}  // namespace ostrel::ssh::testing
