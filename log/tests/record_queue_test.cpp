#include "log/record_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::log {
namespace {

std::string record(char c, std::size_t size) { return std::string(size - 1, c) + "\n"; }

// Takes everything queued and gives its room back, as a writer that keeps up.
std::string drain(RecordQueue& queue) {
  std::string out;
  std::string chunk;
  while (queue.has_pending()) {
    queue.take(chunk, 1 << 20);
    out += chunk;
    queue.written(chunk.size());
  }
  return out;
}

TEST(RecordQueue, DropsWhatDoesNotFitAndReportsItBeforeAnythingLater) {
  RecordQueue queue(40);
  const std::string a = record('a', 10), b = record('b', 10), c = record('c', 10), d = record('d', 10);
  for (const auto& r : {a, b, c, d}) EXPECT_TRUE(queue.push(r));
  EXPECT_FALSE(queue.push(record('e', 1)));
  EXPECT_EQ(queue.dropped(), 1u);

  // Taken for writing, the records keep their room until written.
  std::string chunk;
  queue.take(chunk, 1 << 20);
  EXPECT_EQ(chunk, a + b + c + d);
  EXPECT_FALSE(queue.push(record('f', 2), "R\n"));
  // After drops, taking records again waits for the queue to be down to
  // half: 25 bytes held, 2 + 2 more would not leave it at 20.
  queue.written(15);
  EXPECT_FALSE(queue.push(record('g', 2), "R\n"));
  queue.written(10);
  // Now with room: without a report a record still never passes the drops;
  // with one that leaves the queue above half full it is dropped as well.
  EXPECT_FALSE(queue.push(record('h', 2)));
  EXPECT_FALSE(queue.push(record('i', 4), "R\n"));
  EXPECT_EQ(queue.dropped(), 5u);

  EXPECT_TRUE(queue.push(record('j', 3), "R\n"));
  EXPECT_EQ(queue.dropped(), 0u);
  // Reported: records fill the queue to its bound again.
  EXPECT_TRUE(queue.push(record('k', 10)));
  queue.written(15);
  EXPECT_EQ(drain(queue), "R\n" + record('j', 3) + record('k', 10));
  EXPECT_TRUE(queue.idle());
}

TEST(RecordQueue, ReportAloneOnlyForDropsAndOnlyWhenItFits) {
  RecordQueue queue(12);
  EXPECT_FALSE(queue.push_report("R\n"));  // nothing to report
  EXPECT_TRUE(queue.push(record('a', 10)));
  EXPECT_FALSE(queue.push(record('b', 10)));
  EXPECT_FALSE(queue.push_report("R=1 dropped\n"));
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(drain(queue), record('a', 10));
  EXPECT_TRUE(queue.push_report("R=1 dropped\n"));
  EXPECT_EQ(queue.dropped(), 0u);
  EXPECT_FALSE(queue.push_report("R\n"));  // reported once
  EXPECT_EQ(drain(queue), "R=1 dropped\n");
}

TEST(RecordQueue, TakesWholeRecordsUpToTheLimit) {
  // limit, records queued, chunks expected
  struct Case {
    std::size_t limit;
    std::vector<std::string> records;
    std::vector<std::string> chunks;
  };
  const std::string r3 = record('x', 3), r4 = record('y', 4), r9 = record('z', 9);
  const Case cases[] = {
      {8, {r3, r4, r3}, {r3 + r4, r3}},
      {7, {r3, r4, r3}, {r3 + r4, r3}},
      {6, {r3, r4, r3}, {r3, r4, r3}},
      {4, {r9, r3}, {r9, r3}},  // a record longer than the limit goes alone, whole
      {100, {r3, r9, r4}, {r3 + r9 + r4}},
  };
  for (const auto& c : cases) {
    RecordQueue queue(1000);
    for (const auto& r : c.records) ASSERT_TRUE(queue.push(r));
    std::vector<std::string> chunks;
    std::string chunk;
    while (queue.has_pending()) {
      queue.take(chunk, c.limit);
      chunks.push_back(chunk);
      queue.written(chunk.size());
    }
    EXPECT_EQ(chunks, c.chunks) << "limit " << c.limit;
    EXPECT_TRUE(queue.idle());
  }
}

TEST(RecordQueue, KeepsOrderWhileFillingAndDrainingInTurns) {
  // Takes and pushes interleave so that the queued bytes move to the front of
  // the buffer at many different points.
  RecordQueue queue(1 << 20);
  std::string in;
  std::string out;
  std::string chunk;
  for (int i = 0; i < 2000; ++i) {
    const std::string r = std::to_string(i) + std::string(static_cast<std::size_t>(i % 13), '.') + "\n";
    ASSERT_TRUE(queue.push(r)) << i;
    in += r;
    if (i % 3 == 0) {
      queue.take(chunk, 1 + static_cast<std::size_t>(i % 40));
      out += chunk;
      queue.written(chunk.size());
    }
  }
  out += drain(queue);
  EXPECT_EQ(out, in);
  EXPECT_EQ(queue.dropped(), 0u);
}

}  // namespace
}  // namespace ostrel::log
