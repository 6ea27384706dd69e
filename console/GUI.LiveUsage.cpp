#include "console/GUI.LiveUsage.h"

#include <algorithm>
#include <map>

#include "console/GUI.Ctrl.h"

namespace qs {

TLiveSnapshot BuildLiveSnapshot(const TLiveUsageList& Live, int64_t In, int64_t Out, const TGUIRuleList& Rules) {
  struct TWhere {
    int RuleIndex;
    std::string Address;
  };
  std::map<uint32_t, TWhere> where;
  for (int i = 0; i < Rules.Count(); ++i)
    for (const TGUIRuleStreamItem& s : Rules[i].Streams) where[s.ID] = {i, s.ToString()};

  TLiveSnapshot out;
  out.In = In;
  out.Out = Out;
  std::map<int, TLiveRuleRow> byRule;  // rule index, -1 for unknown streams
  for (const TCommonLiveUsageItem& l : Live) {
    TLiveStreamRow row;
    row.StreamID = l.ID;
    row.Recv = l.RecvSamples.Samples.back();
    row.Send = l.SendSamples.Samples.back();
    row.RecvAverage = l.RecvSamples.Average();
    row.SendAverage = l.SendSamples.Average();
    row.Connections = l.ConnCount;
    const auto it = where.find(l.ID);
    const int index = it == where.end() ? -1 : it->second.RuleIndex;
    if (it == where.end()) {
      out.UnknownStreams = true;
      row.Address = "stream " + std::to_string(l.ID);
    } else {
      row.Address = it->second.Address;
    }
    TLiveRuleRow& rule = byRule[index];
    if (rule.Streams.empty()) {
      rule.RuleID = index < 0 ? 0 : Rules[index].ID;
      rule.Name = index < 0 ? "Other streams" : Rules[index].Name;
    }
    rule.Recv += row.Recv;
    rule.Send += row.Send;
    rule.Connections += row.Connections;
    out.Recv += row.Recv;
    out.Send += row.Send;
    out.Connections += row.Connections;
    rule.Streams.push_back(std::move(row));
  }
  for (auto& [index, rule] : byRule) {
    std::stable_sort(rule.Streams.begin(), rule.Streams.end(), [](const TLiveStreamRow& a, const TLiveStreamRow& b) {
      return a.Recv + a.Send > b.Recv + b.Send;
    });
    (void)index;
  }
  // Known rules in list order, the unknown streams last.
  for (auto& [index, rule] : byRule)
    if (index >= 0) out.Rules.push_back(std::move(rule));
  if (const auto it = byRule.find(-1); it != byRule.end()) out.Rules.push_back(std::move(it->second));
  return out;
}

void TLiveHistory::Add(double Seconds, uint64_t Recv, uint64_t Send) {
  FPoints.push_back({Seconds, Recv, Send});
  while (!FPoints.empty() && FPoints.front().Seconds < Seconds - FSpan) FPoints.pop_front();
}

uint64_t TLiveHistory::Peak() const {
  uint64_t peak = 0;
  for (const TPoint& p : FPoints) peak = std::max({peak, p.Recv, p.Send});
  return peak;
}

}  // namespace qs
