#include "console/GUI.Connect.Host.h"

#include <algorithm>
#include <cctype>

#include "common/IPUtil.h"

namespace qs {

namespace {

bool IsPort(const std::string& Text) {
  if (Text.empty() || Text.size() > 5 ||
      !std::all_of(Text.begin(), Text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const unsigned long v = std::stoul(Text);
  return v >= 1 && v <= 65535;
}

bool IsHostName(const std::string& Text) {
  auto alnum = [](unsigned char c) { return c < 128 && std::isalnum(c); };
  if (Text.empty() || !alnum(Text.front()) || !alnum(Text.back())) return false;
  return std::all_of(Text.begin(), Text.end(), [&](unsigned char c) { return alnum(c) || c == '-' || c == '.'; });
}

}  // namespace

bool IsValidConnectHost(const std::string& Text) {
  std::string host = IsValidIPv6Str(Text) ? "[" + Text + "]" : Text;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && IsPort(host.substr(colon + 1))) host.erase(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return IsHostName(host) || IsValidIPv4Str(host) || IsValidIPv6Str(host);
}

}  // namespace qs
