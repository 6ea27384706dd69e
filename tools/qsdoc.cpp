// qsdoc: prints the record fragment that `qsctl ... item:xml=FRAGMENT` sends, written by the same
// code the console uses, so scripts (./run, the benchmark lab) never spell the formats by hand.
//
//   qsdoc rule NAME RATE [TRACKING [DIRECTION]]
//       RATE in bytes per second, 0 = unlimited; TRACKING: none (default), srcip, dstip;
//       DIRECTION: any (default), in (frames towards the stack, from the adapter's wire), out.
//       A tracking rule is IPv4-based, as the console requires.
//   qsdoc bridge SRC_ADAPTER_ID DST_ADAPTER_ID

#include <pugixml.hpp>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "common/Common.Bridges.h"
#include "common/Common.Rule.h"
#include "common/Common.Streaming.h"

namespace {

int Usage() {
  std::cerr << "usage: qsdoc rule NAME RATE [none|srcip|dstip [any|in|out]]\n"
               "       qsdoc bridge SRC_ADAPTER_ID DST_ADAPTER_ID\n";
  return 2;
}

// The children of the item element, without the wrapper, on one line.
std::string Fragment(const qs::TRemotable& Item) {
  std::string doc;
  {
    qs::TXMLWriter w(doc);
    w.OpenElement("item");
    Item.SaveToXML(w);
    w.Finish();
  }
  pugi::xml_document parsed;
  if (!parsed.load_string(doc.c_str())) return {};
  std::ostringstream out;
  for (pugi::xml_node child : parsed.child("root").child("item").children())
    child.print(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string kind = argv[1];
  try {
    if (kind == "rule" && argc >= 4 && argc <= 6) {
      qs::TCommonRuleItem r;
      r.Name = argv[2];
      r.Enabled = true;
      const long rate = std::strtol(argv[3], nullptr, 10);
      if (rate < 0) return Usage();
      if (rate == 0) r.RateValue.SetAsString("Unlimited");
      else r.RateValue.SetAsString(std::to_string(rate) + ":" + std::to_string(rate));
      const std::string tracking = argc >= 5 ? argv[4] : "none";
      if (tracking == "srcip") r.Tracking = qs::TRuleTracking::rtSrcIPAddr;
      else if (tracking == "dstip") r.Tracking = qs::TRuleTracking::rtDstIPAddr;
      else if (tracking != "none") return Usage();
      if (r.Tracking != qs::TRuleTracking::rtNone) r.Protocol = qs::TRuleProtocol::rpIPv4Based;
      const std::string direction = argc == 6 ? argv[5] : "any";
      if (direction == "in") r.Direction = qs::TRuleDirection::rdIn;
      else if (direction == "out") r.Direction = qs::TRuleDirection::rdOut;
      else if (direction != "any") return Usage();
      std::cout << Fragment(r) << '\n';
      return 0;
    }
    if (kind == "bridge" && argc == 4) {
      qs::TCommonBridgeItem b;
      b.Name = "bench bridge";
      b.SrcAdapterID = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
      b.DstAdapterID = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
      std::cout << Fragment(b) << '\n';
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "qsdoc: " << e.what() << '\n';
    return 1;
  }
  return Usage();
}
