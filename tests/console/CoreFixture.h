#pragma once
// A core's command server on 127.0.0.1 over a database of its own, run in the test's process.
// The header keeps the core's headers out of the console tests' translation units.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qs::consoletest {

// The core's own view of one rule, read directly from its rule list.
struct TCoreRuleState {
  uint32_t ID = 0;
  std::string Name;
  bool Enabled = false;
  std::string Rate;  // AsString
};

class TTestCore {
 public:
  TTestCore();
  ~TTestCore();
  TTestCore(const TTestCore&) = delete;
  TTestCore& operator=(const TTestCore&) = delete;

  uint16_t Port() const;
  // The administrator and limited passwords and the limited set (bit i: TLimitedEnabled i).
  void SetPasswords(const std::string& User, const std::string& Limited, uint32_t LimitedMask = 0);
  // The rules in list order.
  std::vector<TCoreRuleState> Rules() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

}  // namespace qs::consoletest
