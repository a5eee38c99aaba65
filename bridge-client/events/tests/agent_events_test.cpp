// The fan-out passes each event, a forward's included, to every observer in
// the order they were given; the null observer takes every event.
#include "bridge-client/events/agent_events.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-client/events/testing/recording_events.h"

namespace ostrel::bridge {
namespace {

using testing::RecordingEvents;

// Every event once, as the agent would report a short life.
void reportALife(AgentEvents& events) {
  // The calls cover the interface rather than a plausible run: a refused session is directly
  // followed by a started one. Their order must match kALife line by line.
  events.connecting("relay.test:22");
  events.hostKeyRejected("relay.test:22");
  events.connectFailed("relay.test:22", Error("bad key"));
  events.retrying(2);
  events.connected("relay.test:22");
  events.sessionRefused(4);
  events.sessionStarted();
  auto forward = events.forwardAdded("0.0.0.0:9000");
  forward->connectionAccepted();
  forward->connectionRefused("no room");
  forward->dataSourceUnreachable(Error("refused"));
  ForwardedBytes bytes{3, 5};
  forward->connectionOpened(bytes);
  // Changes the tally between the two events, so the closing line shows 3 + 10 = 13 while the
  // opening line keeps 3. An observer handed a stale copy would be found out here.
  bytes.toDataSource += 10;
  forward->connectionClosed(bytes);
  forward->removed();
  events.keepaliveFailed();
  events.sessionEnded();
  events.disconnected();
}

// One line for each of the 17 calls in reportALife; a new event needs an entry in both places.
const std::vector<std::string> kALife = {
    "connecting relay.test:22",
    "host key rejected relay.test:22",
    "connect failed relay.test:22: bad key",
    "retrying 2.000000",
    "connected relay.test:22",
    "session refused 4.000000",
    "session started",
    "forward added 0.0.0.0:9000",
    "0.0.0.0:9000 connection accepted",
    "0.0.0.0:9000 connection refused: no room",
    "0.0.0.0:9000 data source unreachable: refused",
    "0.0.0.0:9000 connection opened to=3 from=5",
    "0.0.0.0:9000 connection closed to=13 from=5",
    "forward removed 0.0.0.0:9000",
    "keepalive failed",
    "session ended",
    "disconnected",
};

// Comparing whole vectors checks order and count too, so an event passed on twice fails as surely
// as a lost one.
TEST(AgentEvents, EveryObserverOfACombinationSeesEveryEvent) {
  auto first = std::make_shared<RecordingEvents>();
  auto second = std::make_shared<RecordingEvents>();
  auto both = combineAgentEvents({first, second});
  reportALife(*both);
  EXPECT_EQ(first->seen, kALife);
  EXPECT_EQ(second->seen, kALife);
}

TEST(AgentEvents, ACombinationOfOneIsThatOneAndOfNoneIsTheNullObserver) {
  auto only = std::make_shared<RecordingEvents>();
  // Compares pointers: a single observer must come back itself, without a wrapper.
  EXPECT_EQ(combineAgentEvents({only}), only);
  auto none = combineAgentEvents({});
  EXPECT_EQ(none, noAgentEvents());
  // There is nothing to compare afterwards; the calls merely have to run through, including those
  // on the returned forward.
  reportALife(*none);
  EXPECT_NE(none->forwardAdded("0.0.0.0:9000"), nullptr) << "a forward of the null observer takes events too";
}

}  // namespace
}  // namespace ostrel::bridge
