/*
 * Turns INI text into a TCoreConfig whose fields start at their defaults and change only when a
 * value is accepted. Load reads the file and passes its text to Parse, which goes line by line,
 * remembers the current section and matches section and key together, case-sensitively. Unknown
 * keys and unreadable values do not stop parsing: they are added to Warnings and the remaining
 * lines still count.
 */
#include "core/host/Core.Config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "common/Common.Exceptions.h"
#include "driver/linux/Linux.Backend.h"

namespace qs {

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Blank-only text has no first non-blank; without this return, substr would be given npos and
  // throw.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A value ends at a comment introduced by ';' or '#' (after a blank, or at the start).
std::string StripComment(const std::string& value) {
  for (size_t i = 0; i < value.size(); ++i) {
    // The blank test keeps a marker inside a word: "a;b" stays whole, while "a ;b" becomes "a "
    // and the caller trims the rest.
    if ((value[i] == ';' || value[i] == '#') && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t'))
      return value.substr(0, i);
  }
  return value;
}

bool ReadInt(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v;
  // The range is checked on 64 bits before callers narrow the number, so 65536 is refused for a
  // port rather than wrapping to 0. On failure out stays untouched.
  if (!TryStrToInt64(text, v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// "1", "yes", "true" or "0", "no", "false"; false (Out untouched) for anything else.
bool ReadBool(const std::string& text, bool& out) {
  if (text == "1" || text == "yes" || text == "true") out = true;
  else if (text == "0" || text == "no" || text == "false") out = false;
  else return false;
  return true;
}

}  // namespace

TCoreConfig TCoreConfig::Parse(const std::string& text) {
  TCoreConfig c;
  std::stringstream ss(text);
  std::string line, section;
  int lineNo = 0;
  while (std::getline(ss, line)) {
    // Counted before blank and comment lines are skipped, so a warning's number matches the line
    // in the file.
    ++lineNo;
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // A header that does not end in ']' clears the section, so the keys under it are reported as
      // unknown rather than landing in the previous section.
      section = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : std::string();
      continue;
    }
    // Splits at the first '=', so a value may contain more: CAFile=/a=b.pem gives the value
    // /a=b.pem.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      c.Warnings.push_back(Format("Configuration line %d is not a key=value pair: %s", lineNo, line.c_str()));
      continue;
    }
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(StripComment(line.substr(eq + 1)));
    auto bad = [&] {
      c.Warnings.push_back(Format("Configuration value %s=%s in [%s] cannot be read; the default is kept",
                                  key.c_str(), value.c_str(), section.c_str()));
    };
    int64_t n;
    if (section == "Parameters" && key == "CommandPort") {
      if (ReadInt(value, 1, 65535, n)) c.CommandPort = static_cast<uint16_t>(n);
      else c.Warnings.push_back("Custom command port value is invalid");
    } else if (section == "Parameters" && key == "CommandAddress") {
      c.CommandAddress = value;
    } else if (section == "Parameters" && key == "DataDir") {
      // An empty value is refused here, while an empty CommandAddress is taken, since there it
      // means every address.
      if (!value.empty()) c.DataDir = value;
      else bad();
    } else if (section == "Driver" && key == "Backend") {
      if (value == "linux" || value == "sim") c.Backend = value;
      else bad();
    } else if (section == "Driver" && key == "Bind") {
      try {
        c.Bind = ParseNdisBindings(value);
      } catch (const std::invalid_argument& e) {
        c.Warnings.push_back(Format("Configuration value Bind=%s cannot be read (%s); no interface is bound",
                                    value.c_str(), e.what()));
      }
    } else if (section == "Driver" && key == "MTUDecrement") {
      if (ReadInt(value, 0, 1500, n)) c.MTUDecrement = static_cast<int32_t>(n);
      else bad();
    } else if (section == "Driver" && key == "StartupMode") {
      if (ReadInt(value, INT32_MIN, INT32_MAX, n)) c.StartupMode = static_cast<int32_t>(n);
      else bad();
    } else if (section == "Driver" && key == "QueueManagement") {
      if (!ReadBool(value, c.QueueManagement)) bad();
    } else if (section == "Driver" && key == "QueueECN") {
      if (!ReadBool(value, c.QueueECN)) bad();
    } else if (section == "Driver" && key == "QueueTargetUs") {
      if (ReadInt(value, 1, 1000000, n)) c.QueueTargetUs = static_cast<uint32_t>(n);
      else bad();
    } else if (section == "Driver" && key == "QueueIntervalUs") {
      if (ReadInt(value, 1, 10000000, n)) c.QueueIntervalUs = static_cast<uint32_t>(n);
      else bad();
    } else if (section == "Metrics" && key == "Enabled") {
      if (!ReadBool(value, c.MetricsEnabled)) bad();
    } else if (section == "Metrics" && key == "Port") {
      // Zero is in range here, unlike for CommandPort, because it lets the system choose the port.
      if (ReadInt(value, 0, 65535, n)) c.MetricsPort = static_cast<uint16_t>(n);
      else bad();
    } else if (section == "Metrics" && key == "Address") {
      c.MetricsAddress = value;
    } else if (section == "Metrics" && key == "User") {
      c.MetricsUser = value;
    } else if (section == "Metrics" && key == "PasswordFile") {
      c.MetricsPasswordFile = value;
    } else if (section == "Mail" && key == "CAFile") {
      c.MailCAFile = value;
    } else {
      c.Warnings.push_back(Format("Unknown configuration key %s in [%s] is ignored", key.c_str(), section.c_str()));
    }
  }
  return c;
}

TCoreConfig TCoreConfig::Load(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as a missing file and returns the defaults with an empty Path; other stat
  // failures go on to the open below, which throws if it fails too.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return TCoreConfig{};
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot read the configuration file " + path + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  TCoreConfig c = Parse(buf.str());
  c.Path = path;
  return c;
}

}  // namespace qs
