// Test helpers: the agent's dependencies played in memory. Time passes only
// as the event loop turns, the environment is a table, exits are recorded,
// and the relay and the data sources are whatever the test hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "bridge-client/dependencies.h"
#include "task/wakeup.h"

namespace ostrel::bridge::testing {

// A data source in memory: what the agent writes is kept, what the test
// queues is read.
class FakeDataSource : public task::Stream {
 public:
  FakeDataSource() = default;

  asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) override {
    while (toAgent_.empty() && !closed_) {
      if (auto err = co_await task::wait_for(wake_)) co_return std::pair<std::size_t, Error>{0, err};
    }
    if (toAgent_.empty()) co_return std::pair<std::size_t, Error>{0, Error::EndOfStream()};
    std::size_t n = std::min(buf.size(), toAgent_.size());
    std::copy_n(toAgent_.begin(), n, buf.begin());
    toAgent_.erase(0, n);
    co_return std::pair<std::size_t, Error>{n, Error()};
  }

  asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t> data) override {
    if (closed_) co_return std::pair<std::size_t, Error>{0, Error("write on a closed data source")};
    fromAgent.append(data.begin(), data.end());
    co_return std::pair<std::size_t, Error>{data.size(), Error()};
  }

  void close() override {
    closed_ = true;
    wake_.notify();
  }

  // Queues bytes for the agent to read.
  void send(std::string_view text) {
    toAgent_.append(text);
    wake_.notify();
  }

  bool closed() const { return closed_; }
  std::string fromAgent;

 private:
  task::Signal wake_;
  std::string toAgent_;
  bool closed_ = false;
};

class FakeProcess {
 public:
  // Each sleep lasts this many turns of the event loop, whatever was asked:
  // enough for a few tasks to run, never enough for a peer that does not answer.
  static constexpr int kSleepRounds = 200;

  explicit FakeProcess(asio::io_context& io) : io_(io) {}

  std::map<std::string, std::string> environment;
  // The random source: a fixed sequence (splitmix64) from this seed.
  std::uint64_t randomState = 0;
  // The relay each dial reaches; by default every dial is refused.
  std::function<std::pair<std::shared_ptr<ssh::Client>, Error>(const std::string& address)> relay =
      [](const std::string& address) {
        return std::pair<std::shared_ptr<ssh::Client>, Error>{
            nullptr, Error("dial tcp " + address + ": connect: connection refused")};
      };
  std::function<std::pair<std::shared_ptr<task::Stream>, Error>(const std::string& address)> dataSource;
  // The loop stops after this many sleeps (0: never), so that a supervisor
  // that retries for ever can be watched for a while.
  std::size_t stopAfterSleeps = 0;

  std::vector<std::string> relayDials;
  std::vector<std::string> dataSourceDials;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<int> exits;
  // Told what the agent does.
  std::shared_ptr<AgentEvents> events = noAgentEvents();

  BridgeDependencies dependencies() {
    // Plain lambdas hand over to free coroutines: a coroutine lambda would
    // read its captures from a closure that may be gone by then.
    return BridgeDependencies{
        .dialRelay = [this](asio::any_io_executor, std::string address, ssh::ClientConfig) {
          relayDials.push_back(address);
          return ready(relay(address));
        },
        .dialDataSource = [this](asio::any_io_executor, std::string address, net::DialOptions) {
          dataSourceDials.push_back(address);
          return ready(dataSource(address));
        },
        .environment = [this](const char* name) -> std::optional<std::string> {
          auto it = environment.find(name);
          if (it == environment.end()) return std::nullopt;
          return it->second;
        },
        .sleep = [this](asio::any_io_executor executor, std::chrono::milliseconds duration) {
          sleeps.push_back(duration);
          if (stopAfterSleeps && sleeps.size() >= stopAfterSleeps) io_.stop();
          return turns(executor, kSleepRounds);
        },
        .random =
            [this] {
              std::uint64_t z = (randomState += 0x9e3779b97f4a7c15);
              z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
              z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
              return z ^ (z >> 31);
            },
        .exit = [this](int status) {
          exits.push_back(status);
          io_.stop();
        },
        .events = events,
    };
  }

 private:
  template <class T>
  static asio::awaitable<T> ready(T value) {
    co_return value;
  }
  static asio::awaitable<void> turns(asio::any_io_executor executor, int rounds) {
    for (int i = 0; i < rounds; ++i) co_await asio::post(executor, asio::use_awaitable);
  }

  asio::io_context& io_;
};

}  // namespace ostrel::bridge::testing
