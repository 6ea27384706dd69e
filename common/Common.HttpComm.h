#pragma once
// The common base of every HTTP endpoint of the system: the core's servers and the console's
// clients. It carries no state; it gives both sides one root type.

namespace qs {

class TCommonHttpComm {
 public:
  TCommonHttpComm() = default;
  TCommonHttpComm(const TCommonHttpComm&) = delete;
  TCommonHttpComm& operator=(const TCommonHttpComm&) = delete;
  virtual ~TCommonHttpComm();
};

}  // namespace qs
