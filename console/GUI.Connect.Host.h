#pragma once
// The check that the login dialog runs on the host text before it connects.

#include <string>

namespace qs {

inline constexpr const char* kInvalidHostText = "Not a valid host name or IP address";

// True for a host name (letters, digits, "-" and ".", starting and ending with a letter or a
// digit), an IPv4 address or an IPv6 address (bare or in brackets), each optionally followed by
// ":" and a port from 1 to 65535.
bool IsValidConnectHost(const std::string& Text);

}  // namespace qs
