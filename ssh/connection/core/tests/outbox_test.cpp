// The outbox's line: one order for what the core owes and what callers
// queue, and the lifetime of the callers' bodies, which the writer reads in
// place. Each body lives in a buffer the test frees where a caller's frame
// would go, so the sanitizer build sees any read of one that is gone.
#include "ssh/connection/core/outbox.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::ssh::testing {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Heads are copied but bodies are only viewed, so the caller's buffer must live as long as the
// writer may read it.
std::vector<OutgoingMessage> messages(std::initializer_list<std::pair<std::string_view, std::span<const std::uint8_t>>> parts) {
  std::vector<OutgoingMessage> out;
  for (const auto& [head, body] : parts) out.push_back({text(head), body});
  return out;
}

// The writer: takes the next message and reports `verdict` for it.
std::string write_next(Outbox& outbox, const Error& verdict = Error()) {
  // The body is appended before written() is called, because that call can finish the Sending and
  // free its owner to drop the buffer.
  const Outbox::Message m = outbox.take();
  std::string whole(m.head.begin(), m.head.end());
  whole.append(m.body.begin(), m.body.end());
  outbox.written(verdict);
  return whole;
}

// Counts the outbox's calls for a body lost while the transport held it. The counter is declared
// first, so it is destroyed after the outbox whose callback writes to it. That callback keeps this
// object's address, so a Line must stay where it was made.
struct Line {
  int lost = 0;
  Outbox outbox{[this] { ++lost; }};
};

TEST(Outbox, EverythingLeavesInTheOrderItWasQueued) {
  Line line;
  const Bytes data = text("0123456789");
  line.outbox.post(text("adjust "));
  Sending first(line.outbox, messages({{"data ", std::span(data).first(4)}, {"data ", std::span(data).subspan(4)}}));
  line.outbox.post(text("close"));
  Sending second(line.outbox, messages({{"request", {}}}));
  // Only what post() queued counts, not the Sendings: "adjust " is 7 bytes and "close" 5, which
  // makes 12.
  EXPECT_EQ(line.outbox.posted(), 2u);
  EXPECT_EQ(line.outbox.posted_bytes(), 12u);

  EXPECT_EQ(write_next(line.outbox), "adjust ");
  EXPECT_EQ(write_next(line.outbox), "data 0123");
  EXPECT_FALSE(first.done()) << "done only once its last message went out";
  EXPECT_TRUE(first.taken());
  EXPECT_EQ(write_next(line.outbox), "data 456789");
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(first.result());
  // Bodies alone are counted, 4 + 6 = 10 bytes; the two "data " heads are left out.
  EXPECT_EQ(first.body_bytes_sent(), data.size());
  EXPECT_EQ(write_next(line.outbox), "close") << "a close queued after data never overtakes it";
  EXPECT_EQ(write_next(line.outbox), "request");
  EXPECT_TRUE(second.done());
  EXPECT_FALSE(line.outbox.has_output());
  EXPECT_EQ(line.outbox.posted_bytes(), 0u);
  EXPECT_EQ(line.lost, 0);
}

TEST(Outbox, ASendingGoneBeforeTheWriterTookItLeavesTheLineUnread) {
  Line line;
  auto body = std::make_unique<Bytes>(text("never read"));
  auto sending = std::make_optional<Sending>(line.outbox, messages({{"data ", *body}}));
  line.outbox.post(text("close"));
  // The Sending goes first, then the buffer it views. From here a read of that body would touch
  // freed memory.
  sending.reset();
  body.reset();
  ASSERT_TRUE(line.outbox.has_output());
  EXPECT_EQ(write_next(line.outbox), "close");
  EXPECT_FALSE(line.outbox.has_output());
  EXPECT_EQ(line.lost, 0) << "nothing of it was handed over";
}

TEST(Outbox, ASendingGoneWhileTheTransportHoldsItsBodyIsReported) {
  Line line;
  const Bytes body = text("0123");
  auto sending =
      std::make_optional<Sending>(line.outbox, messages({{"data ", std::span(body).first(2)}, {"data ", std::span(body).subspan(2)}}));
  line.outbox.post(text("close"));
  (void)line.outbox.take();
  // Destroyed between take() and written(), the one stretch in which the transport may be reading
  // the body.
  sending.reset();
  EXPECT_EQ(line.lost, 1) << "only the end of the connection keeps the transport from reading it";
  line.outbox.written(Error());  // the writer comes back: nobody is left to tell
  EXPECT_EQ(write_next(line.outbox), "close") << "its second message left the line with it";
  EXPECT_FALSE(line.outbox.has_output());
}

TEST(Outbox, TheEndFinishesWaitingSendingsAndTheWriterReportsTheOneItHolds) {
  Line line;
  const Bytes body = text("0123");
  Sending held(line.outbox, messages({{"data ", std::span(body).first(2)}, {"data ", std::span(body).subspan(2)}}));
  Sending waiting(line.outbox, messages({{"request", {}}}));
  line.outbox.post(text("adjust"));
  (void)line.outbox.take();

  // Three states meet the end here: held has its first message with the writer, waiting is still
  // queued, and "adjust" belongs to no Sending and is simply dropped.
  line.outbox.clear(Error("ssh: connection closed"));
  EXPECT_FALSE(line.outbox.has_output());
  EXPECT_EQ(line.outbox.posted(), 0u);
  EXPECT_TRUE(waiting.done());
  EXPECT_EQ(waiting.result().message(), "ssh: connection closed");
  EXPECT_FALSE(held.done()) << "the transport may still read its body";

  // The write itself succeeds, yet held ends with the error from clear(). Its first 2 body bytes
  // count as sent, the other 2 do not.
  line.outbox.written(Error());
  EXPECT_TRUE(held.done());
  EXPECT_EQ(held.result().message(), "ssh: connection closed") << "its second message never went";
  EXPECT_EQ(held.body_bytes_sent(), 2u);
  EXPECT_EQ(line.lost, 0);
}

TEST(Outbox, AFailedWriteFailsItsSendingAndDropsItsOtherMessages) {
  Line line;
  const Bytes body = text("0123");
  Sending sending(line.outbox, messages({{"data ", std::span(body).first(2)}, {"data ", std::span(body).subspan(2)}}));
  line.outbox.post(text("close"));
  (void)line.outbox.take();
  // The failure belongs to the message in the writer's hands. Its Sending ends with that error,
  // its second message leaves the line, and its 2 body bytes are not counted. The outbox is not
  // cleared, so the posted "close" still goes out.
  line.outbox.written(Error("write: broken pipe"));
  EXPECT_TRUE(sending.done());
  EXPECT_EQ(sending.result().message(), "write: broken pipe");
  EXPECT_EQ(sending.body_bytes_sent(), 0u);
  EXPECT_EQ(write_next(line.outbox), "close");
}

// At a teardown the frames holding Sendings may outlive the outbox.
TEST(Outbox, SendingsOutliveTheirOutboxSafely) {
  const Bytes body = text("01");
  auto line = std::make_unique<Line>();
  // One Sending is with the writer and the other still queued when the outbox goes, so both kinds
  // of tie to it are covered.
  Sending held(line->outbox, messages({{"data ", body}}));
  Sending waiting(line->outbox, messages({{"data ", body}}));
  (void)line->outbox.take();
  // The outbox dies first. Neither Sending is finished by that, and both destructors run at the
  // end of the test, when they must not reach back into it.
  line.reset();
  EXPECT_FALSE(held.done());
  EXPECT_FALSE(waiting.done());
}

}  // namespace
}  // namespace ostrel::ssh::testing
