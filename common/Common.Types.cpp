#include "common/Common.Types.h"

#include "common/Common.Version.h"

namespace qs {

const TPropTable& TIdentifiedItem::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TIdentifiedItem>(TRemotable::ClassProps()).Field("ID", &TIdentifiedItem::ID).Build();
  return t;
}

const TPropTable& TManagedItem::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TManagedItem>(TIdentifiedItem::ClassProps()).Field("Name", &TManagedItem::Name).Build();
  return t;
}

// The accessors are virtual, so a descendant (TRuleRateValue) that overrides them is streamed
// through its own forms by this same table entry.
const TPropTable& TIOValuePair::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TIOValuePair>(TRemotable::ClassProps())
                                  .Access("AsString", &TIOValuePair::GetAsString, &TIOValuePair::SetAsString)
                                  .Build();
  return t;
}

const TPropTable& TVolumeThreshold::ClassProps() { return TIOValuePair::ClassProps(); }

std::string TIOValuePair::GetAsString() const {
  if (InValue == OutValue) return std::to_string(InValue);
  return std::to_string(InValue) + ":" + std::to_string(OutValue);
}

void TIOValuePair::SetAsString(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    const int32_t v = StrToInt(text);
    InValue = v;
    OutValue = v;
  } else {
    InValue = StrToInt(text.substr(0, colon));
    OutValue = StrToInt(text.substr(colon + 1));
  }
  if (InValue < 1 || OutValue < 1) RaiseSoft("Value(s) must be greater than zero");
}

bool TIOValuePair::Equals(const TRemotable& other) const {
  auto o = dynamic_cast<const TIOValuePair*>(&other);
  return o && o->InValue == InValue && o->OutValue == OutValue;
}

int64_t ThresholdInBytes(const TVolumeThreshold& t) { return static_cast<int64_t>(t.InValue) * 1048576; }
int64_t ThresholdOutBytes(const TVolumeThreshold& t) { return static_cast<int64_t>(t.OutValue) * 1048576; }

std::string GetVersionText() {
  std::string text = Format("%d.%d.%d", QS_VERSION_MAJOR, QS_VERSION_MINOR, QS_VERSION_RELEASE);
  if (QS_VERSION_BUILD != 0) text = Format("%s build %d", text.c_str(), QS_VERSION_BUILD);
  return text;
}

}  // namespace qs
