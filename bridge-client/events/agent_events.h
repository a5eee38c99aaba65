// What the agent reports about its work as it happens: the link to a relay,
// the session on it, and the forwards it serves. Monitoring and the service
// manager's status line observe the agent through this interface; the agent
// itself neither counts nor notifies anyone.
//
// Every method of the base classes does nothing, so the base classes are the
// null observers and an observer overrides only what it watches. Events come
// from the agent's one event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::bridge {

// The bytes one forwarded connection has carried so far. The proxy adds to
// them as it writes, so an observer that keeps a reference between
// connectionOpened and connectionClosed reads them as they flow.
struct ForwardedBytes {
  std::uint64_t toDataSource = 0;
  std::uint64_t fromDataSource = 0;
};

// One forward: a relay address the agent listens on, from the listener's
// start to its end, and the connections made through it. Connections may
// outlive their forward's removal.
class ForwardEvents {
 public:
  virtual ~ForwardEvents() = default;

  // The relay handed over a connection made to the relay address.
  virtual void connectionAccepted() {}
  // The SSH layer turned a connection away for lack of room.
  virtual void connectionRefused(std::string_view /*reason*/) {}
  // The accepted connection's data source could not be reached.
  virtual void dataSourceUnreachable(const Error& /*err*/) {}
  // The connection is joined to its data source; `bytes` stays valid, and
  // grows, until connectionClosed with the same tally.
  virtual void connectionOpened(const ForwardedBytes& /*bytes*/) {}
  virtual void connectionClosed(const ForwardedBytes& /*bytes*/) {}
  // The listener is closed: no more connections come through it.
  virtual void removed() {}
};

class AgentEvents {
 public:
  virtual ~AgentEvents() = default;

  // The supervisor's link to a relay server ("host:port").
  virtual void connecting(std::string_view /*server*/) {}
  // The pinned host key check refused the server during the dial under way.
  virtual void hostKeyRejected(std::string_view /*server*/) {}
  virtual void connectFailed(std::string_view /*server*/, const Error& /*err*/) {}
  // The next attempt follows a pause of `seconds`.
  virtual void retrying(double /*seconds*/) {}
  virtual void connected(std::string_view /*server*/) {}
  // The link is let go after its session ended and its listeners closed.
  virtual void disconnected() {}

  // The session on the link. A refused one is tried again after `pauseSeconds`.
  virtual void sessionRefused(double /*pauseSeconds*/) {}
  virtual void sessionStarted() {}
  virtual void keepaliveFailed() {}
  virtual void sessionEnded() {}

  // The agent listens on `relayAddress` now; what happens there goes to the
  // returned forward's observer.
  virtual std::shared_ptr<ForwardEvents> forwardAdded(std::string_view relayAddress);
};

// An observer that reports to nobody: what the agent has unless it is given another.
std::shared_ptr<AgentEvents> noAgentEvents();

// One observer that passes every event on to each of `observers` in turn:
// none gives the null observer, one gives that one itself.
std::shared_ptr<AgentEvents> combineAgentEvents(std::vector<std::shared_ptr<AgentEvents>> observers);

}  // namespace ostrel::bridge
