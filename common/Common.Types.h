#pragma once
// Base records, text helpers and the program's version text.
#include <cstdint>
#include <string>

#include "common/Common.Exceptions.h"
#include "common/Common.Remoting.h"

namespace qs {

// A record with a numeric identity; 0 means not yet stored (the database assigns the ID).
class TIdentifiedItem : public TRemotable {
 public:
  QS_REMOTABLE(TIdentifiedItem)
  uint32_t ID = 0;
};

// A named administered record.
class TManagedItem : public TIdentifiedItem {
 public:
  QS_REMOTABLE(TManagedItem)
  std::string Name;
};

// A receive/send pair; InValue is the inbound (receive) direction. Published as AsString:
// "512" when both are equal, else "512:128".
class TIOValuePair : public TRemotable {
 public:
  QS_REMOTABLE(TIOValuePair)
  TIOValuePair() = default;
  TIOValuePair(int32_t in, int32_t out) : InValue(in), OutValue(out) {}

  int32_t InValue = 0;
  int32_t OutValue = 0;

  virtual std::string GetAsString() const;
  // Raises EConvertError for a part that is not an integer, then ESoftException
  // "Value(s) must be greater than zero" when either value is below 1 (values stay assigned).
  virtual void SetAsString(const std::string& text);

  bool Equals(const TRemotable& other) const;
  bool IsAsymmetric() const { return InValue != OutValue; }
  bool IsZero() const { return InValue == 0 && OutValue == 0; }
};

// Volumes in megabytes.
class TVolumeThreshold : public TIOValuePair {
 public:
  QS_REMOTABLE(TVolumeThreshold)
  using TIOValuePair::TIOValuePair;
};

// The threshold values times 1,048,576.
int64_t ThresholdInBytes(const TVolumeThreshold& t);
int64_t ThresholdOutBytes(const TVolumeThreshold& t);

// "%d.%d.%d" of the build's major, minor and release numbers, with " build %d" when the build
// number is not 0 (3.2.1 build 57).
std::string GetVersionText();

}  // namespace qs
