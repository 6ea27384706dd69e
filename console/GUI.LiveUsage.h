#pragma once
// The live usage monitor's figures: what one XmlGetRealTimeUsage answer says per stream, the
// per-rule sums the console makes from it, and the history of totals behind the chart.
//
// A stream's rate is its latest one-second sample (the last of its 30), in bytes per second;
// the 30-second average that the core sums into "in" and "out" is kept beside it. Streams are
// named by the console's copy of the rules; one the copy does not know yet (a stream created
// since the rules were read) is counted under rule 0 until the rules are read again.
//
// Thread safety: values only; the monitor builds them on the GUI thread.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/Common.Rule.h"

namespace qs {

class TGUIRuleList;

struct TLiveStreamRow {
  uint32_t StreamID = 0;
  std::string Address;  // as the rule tree shows it ("---" for a rule without tracking)
  uint64_t Recv = 0;    // latest sample, bytes per second
  uint64_t Send = 0;
  uint64_t RecvAverage = 0;  // over the 30 samples
  uint64_t SendAverage = 0;
  uint32_t Connections = 0;
};

struct TLiveRuleRow {
  uint32_t RuleID = 0;  // 0: streams of rules the console does not know yet
  std::string Name;
  uint64_t Recv = 0;  // sums of the streams' latest samples
  uint64_t Send = 0;
  uint32_t Connections = 0;
  std::vector<TLiveStreamRow> Streams;  // busiest first
};

struct TLiveSnapshot {
  std::vector<TLiveRuleRow> Rules;  // in rule list order; rules without live streams left out
  uint64_t Recv = 0;                // all streams' latest samples
  uint64_t Send = 0;
  int64_t In = 0;   // the core's totals of the 30-second averages
  int64_t Out = 0;
  uint32_t Connections = 0;
  bool UnknownStreams = false;  // some stream is not in the console's rules
};

using TLiveUsageList = TCommonLiveUsageList<TCommonLiveUsageItem>;

TLiveSnapshot BuildLiveSnapshot(const TLiveUsageList& Live, int64_t In, int64_t Out, const TGUIRuleList& Rules);

// The totals of the last Span seconds, one point per answer, oldest first.
class TLiveHistory {
 public:
  struct TPoint {
    double Seconds = 0;  // since the monitor started
    uint64_t Recv = 0;
    uint64_t Send = 0;
  };
  explicit TLiveHistory(double Span) : FSpan(Span) {}
  // Points older than Span before this one are dropped.
  void Add(double Seconds, uint64_t Recv, uint64_t Send);
  const std::deque<TPoint>& Points() const { return FPoints; }
  uint64_t Peak() const;
  double Span() const { return FSpan; }

 private:
  double FSpan;
  std::deque<TPoint> FPoints;
};

}  // namespace qs
