// The one-line status the service manager shows for the agent, kept from the
// agent's events: what the link to the relay is doing right now.
#pragma once

#include <string_view>

#include "bridge-client/events/agent_events.h"

namespace ostrel::bridge {

class ServiceStatus : public AgentEvents {
 public:
  void connecting(std::string_view server) override;
  void connected(std::string_view server) override;
  void retrying(double seconds) override;
  void sessionRefused(double pauseSeconds) override;
  void sessionEnded() override;
};

}  // namespace ostrel::bridge
