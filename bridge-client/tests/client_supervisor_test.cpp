// The supervisor in-process: connect loop, backoff, test mode, automatic
// restart and the refusal of an empty server list, with time, relay and exit
// played in memory.
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-client/testing/agent_rig.h"

namespace ostrel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::AgentRig;
using testing::expectInOrder;

// The run has to stop before the first dial: the recorded dials stay empty, and the single exit
// carries ExitBadConfigFile, which the last log record shows as code=11.
TEST(Supervisor, EmptyServerListAsksForTheBadConfigurationExit) {
  AgentRig rig;
  rig.config.Servers.clear();
  const std::string log = rig.run();
  EXPECT_EQ(rig.process.exits, std::vector<int>{ExitBadConfigFile});
  EXPECT_TRUE(rig.process.relayDials.empty());
  expectInOrder(log, {"level=error msg=\"no relay server is configured\"",
                      "level=error msg=\"Exiting Now...\" code=11"});
}

// In test mode one attempt decides the exit status: 0 when the relay answers, 1 when the dial
// fails. Without relayOverLink() the dial ends in "connection refused", so the failing row needs
// no further setup.
TEST(Supervisor, TestModeExitsWithTheOutcomeOfTheFirstAttempt) {
  struct Case {
    bool relayAnswers;
    int status;
    std::string record;
  };
  const std::vector<Case> cases = {
      {true, 0, "msg=\"test mode complete: success, exiting\""},
      {false, 1, "msg=\"test mode complete: failed, exiting\""},
  };
  for (const auto& c : cases) {
    AgentRig rig;
    rig.config.InTestMode = true;
    if (c.relayAnswers) rig.relayOverLink();
    const std::string log = rig.run();
    EXPECT_EQ(rig.process.exits, std::vector<int>{c.status}) << c.record;
    EXPECT_EQ(rig.process.relayDials, std::vector<std::string>{"relay.test:22"});
    EXPECT_TRUE(rig.process.sleeps.empty()) << "test mode never retries";
    EXPECT_NE(log.find(c.record), std::string::npos) << log;
    if (c.relayAnswers) {
      EXPECT_TRUE(rig.link->closed()) << "the connection is closed before the exit";
    } else {
      EXPECT_NE(log.find("msg=\"connection to server failed\" context=connect-loop "
                         "error=\"dial tcp relay.test:22: connect: connection refused\" host=\"relay.test:22\""),
                std::string::npos)
          << log;
    }
  }
}

TEST(Supervisor, FailedConnectionsBackOffFromTwoSecondsUpToSixtyFour) {
  AgentRig rig;
  // Outside test mode the connect loop has no end of its own here, so the run is bounded by the
  // number of sleeps.
  rig.process.stopAfterSleeps = 8;
  const std::string log = rig.run();
  using ms = std::chrono::milliseconds;
  // The wait doubles after each failure and is capped: 2, 4, 8, 16, 32 and 64 take six failures,
  // and the seventh and eighth stay at 64.
  EXPECT_EQ(rig.process.sleeps, (std::vector<ms>{2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s}));
  // One dial comes before each sleep, and the run ends at the eighth sleep without a ninth dial.
  EXPECT_EQ(rig.process.relayDials.size(), 8u);
  EXPECT_TRUE(rig.process.exits.empty()) << "outside test mode a failure is retried, never an exit";
  expectInOrder(log, {"msg=\"attempting to connect to server.\" context=connect-loop host=\"relay.test:22\"",
                      "msg=\"connection to server failed\"", "msg=\"retrying in 2.00s\"", "msg=\"retrying in 4.00s\"",
                      "msg=\"retrying in 64.00s\"", "msg=\"retrying in 64.00s\"", "msg=\"retrying in 64.00s\""});
}

TEST(Supervisor, TheRandomSourceAloneChoosesAmongTheServers) {
  std::vector<std::vector<std::string>> dials;
  // Seed 7 runs twice to show that a choice can be repeated, and 8 shows that it depends on the
  // seed. Each pass builds a new rig, so the seed is the one input that differs between passes.
  for (std::uint64_t seed : {7, 7, 8}) {
    AgentRig rig;
    rig.config.Servers = {"a.test:22", "b.test:22", "c.test:22"};
    rig.process.randomState = seed;
    rig.process.stopAfterSleeps = 12;
    rig.run();
    dials.push_back(rig.process.relayDials);
    // A run of another length would make the comparisons after the loop meaningless, so the test
    // stops here.
    ASSERT_EQ(rig.process.relayDials.size(), 12u);
    for (const auto& server : rig.process.relayDials) {
      EXPECT_NE(std::find(rig.config.Servers.begin(), rig.config.Servers.end(), server), rig.config.Servers.end());
    }
  }
  EXPECT_EQ(dials[0], dials[1]) << "the same random bits choose the same servers";
  // Three servers and twelve attempts allow 3^12 = 531441 sequences, so two seeds are unlikely to
  // agree by chance.
  EXPECT_NE(dials[0], dials[2]);
  EXPECT_GT(std::set<std::string>(dials[0].begin(), dials[0].end()).size(), 1u) << "every attempt chooses afresh";
}

TEST(Supervisor, AutomaticRestartExitsWithOneAfterTheForceRestartTimeout) {
  struct Case {
    std::string autoRestart;
    bool restarts;
  };
  // The value is compared exactly: "TRUE" leaves the restart off, just as "false" does.
  for (const auto& c : std::vector<Case>{{"true", true}, {"false", false}, {"TRUE", false}}) {
    AgentRig rig;
    // Seven seconds cannot be mistaken for a backoff wait, since those are powers of two from 2 to
    // 64. A recorded 7s sleep must therefore come from the restart timer.
    rig.process.environment = {{"TEST_AUTO_RESTART", c.autoRestart}, {"FORCE_RESTART_TIMEOUT", "7"}};
    rig.process.stopAfterSleeps = 6;
    const std::string log = rig.run();
    if (c.restarts) {
      EXPECT_EQ(rig.process.exits, std::vector<int>{ExitForceRestart});
      // The connect loop records its sleeps in the same list, so the 7s entry is searched for and
      // not expected at a fixed position.
      EXPECT_NE(std::find(rig.process.sleeps.begin(), rig.process.sleeps.end(), 7s), rig.process.sleeps.end());
      expectInOrder(log, {"level=info msg=\"TEST_AUTO_RESTART enabled: will exit with code 1 after timeout\" "
                          "timeout_seconds=7",
                          "level=warning msg=\"TEST_AUTO_RESTART: timeout elapsed, force exiting(1) to restart\""});
    } else {
      EXPECT_TRUE(rig.process.exits.empty()) << c.autoRestart;
      EXPECT_EQ(log.find("TEST_AUTO_RESTART"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace ostrel::bridge
