// Test helper: one agent on its own event loop, with every dependency played
// in memory (fake_process.h) and, for the tests that need a relay, an SSH
// client over an in-memory link whose server side the test plays.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bridge-client/client.h"
#include "bridge-client/platform/testing/stderr_capture.h"
#include "bridge-client/testing/fake_process.h"
#include "log/log.h"
#include "ssh/connection/testing/connection_fake_transport.h"

namespace ostrel::bridge::testing {

class AgentRig {
 public:
  asio::io_context io;
  FakeProcess process{io};
  BridgeConfig config;
  std::shared_ptr<ssh::testing::FakeLink> link = std::make_shared<ssh::testing::FakeLink>(io.get_executor());
  std::vector<std::shared_ptr<ssh::testing::FakeLink>> links;
  // Declared last, so destroyed first: its connection closes its timers while
  // the loop they belong to still exists. The tasks the stopped loop still
  // holds are only destroyed, never resumed.
  std::unique_ptr<BridgeClient> agent;

  AgentRig() {
    config.Servers = {"relay.test:22"};
    log::standard().set_terminal(false);
  }

  // Every relay dial reaches an in-memory link of its own, as every dial is
  // a new TCP connection: the first `link`, the later ones fresh; `links`
  // holds them all in dialling order. The connection layer gives the relay
  // `replyTimeout` to answer what it is asked.
  void relayOverLink(std::chrono::steady_clock::duration replyTimeout = ssh::kReplyTimeout) {
    process.relay = [this, replyTimeout](const std::string&) {
      links.push_back(links.empty() ? link : std::make_shared<ssh::testing::FakeLink>(io.get_executor()));
      return std::pair<std::shared_ptr<ssh::Client>, Error>{
          ssh::new_client(ssh::testing::make_fake_transport(links.back()), replyTimeout), Error()};
    };
  }

  // Runs the agent, beside `server` when given, until the agent asks for an
  // exit, the server's script ends or a sleep limit stops the loop; gives
  // back what the agent logged. The deadline only guards against a hang.
  std::string run(std::function<asio::awaitable<void>()> server = {}) {
    ostrel::testing::StderrCapture capture;
    agent = NewBridgeClient(io.get_executor(), config, process.dependencies());
    asio::co_spawn(io, agent->Run(), asio::detached);
    if (server) {
      asio::co_spawn(io, server(), [this](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        serverFinished = true;
        io.stop();
      });
    }
    io.run_for(std::chrono::seconds(60));
    return capture.text();
  }

  bool serverFinished = false;
};

// The records of `log` in order: every text must follow the previous one.
inline void expectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    auto found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\nin:\n" << log;
    at = found + text.size();
  }
}

}  // namespace ostrel::bridge::testing
