#pragma once
// A record's XML form, for whole-record comparisons and round trips in tests.

#include <string>

#include "common/Common.Streaming.h"

namespace qs::test {

inline std::string SaveXML(const TRemotable& r) {
  std::string out;
  TXMLWriter w(out);
  r.SaveToXML(w);
  w.Finish();
  return out;
}

inline void LoadXML(TRemotable& r, const std::string& xml) {
  TXMLReader rd(xml);
  rd.Start();
  r.LoadFromXML(rd);
}

}  // namespace qs::test
