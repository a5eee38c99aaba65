// The agent's host key check: the server's host key, or the authority of its
// host certificate, must be one of the keys pinned in this build.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/transport/host_key_check.h"

namespace ostrel::bridge {

// The two pinned ecdsa-sha2-nistp384 keys of this build (standard padded
// base64 of the wire form), from the build setting. Empty when the build names
// none, so that every server is rejected.
const std::vector<std::string>& ostrelPublicHostKeys();

// Whether one of them is a development key (tests/fixtures/keys), whose
// private half comes with the source: such a build is for testing only.
bool pins_development_key();

// The host key check of the agent, as an ssh::HostKeyCallback. `now_unix`
// gives the current time in whole seconds since the Unix epoch (the system
// clock when empty).
ssh::HostKeyCallback sshCertChecker(std::vector<std::string> pinned, std::function<std::uint64_t()> now_unix = {});

// The host part of a dialled address: the text before the port, without the
// brackets of an IPv6 address ("[::1]:22" gives "::1", "host:22" gives "host").
std::string hostOfDialledAddress(std::string_view address);

}  // namespace ostrel::bridge
