/*
 * Answers a scrape by copying figures out of the shared engine objects and then formatting the
 * copies as text. HandleGet calls Collect, which visits the rule list, the capture threads, the
 * senders and the usage figures in turn and fills structs local to the call. The index of a row in
 * kStreamSeries links its reader to a slot in the arrays of each stream and rule, so one table
 * drives both reading and printing. TExposition builds the text and relies on families being
 * written one at a time. Adapters are gathered before senders, because a sender takes its name
 * from them.
 */
#include "core/remote/Core.Metrics.h"

#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Common.Types.h"
#include "core/base/Core.Timer.h"
#include "core/engine/Core.Sender.h"
#include "core/engine/Core.Thread.h"
#include "core/engine/Core.ThreadInfo.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Store.h"
#include "core/store/Core.Usage.h"

namespace qs {

namespace {

// ---- the per-stream figures ------------------------------------------------------------------------
//
// One row per series: the family, its type and help, the labels that tell the row from the other
// rows of its family, and how to read the value from a stream (under the rule list lock). A
// family whose name begins "qs_stream_" is also shown per rule as "qs_rule_...", the sum over the
// rule's streams.

struct TStreamSeries {
  const char* Family;
  const char* Type;
  const char* Help;
  const char* Labels;
  // A plain function pointer, so the lambdas in the table must not capture anything. It runs once
  // per stream while the rule list is locked and should stay short.
  uint64_t (*Read)(const TCoreRuleStreamItem& Stream);
};

// Rows of one family must stay next to each other, since TExposition writes HELP and TYPE whenever
// the name differs from the one before. The first row of a family carries the help text and the
// later ones leave it empty. A new row needs no other change: the arrays are sized from the table
// and Collect loops over it.
constexpr TStreamSeries kStreamSeries[] = {
    {"qs_stream_bytes_total", "counter",
     "Bytes of the frames counted on the stream since it was created or reset (recvbytes and sendbytes of "
     "XmlGetStreams).",
     "direction=\"recv\"", [](const TCoreRuleStreamItem& S) -> uint64_t { return S.RecvBytes; }},
    {"qs_stream_bytes_total", "counter", "", "direction=\"send\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.SendBytes; }},
    {"qs_stream_rate_bytes_per_second", "gauge",
     "Mean rate of the last 30 one-second samples, as XmlGetRealTimeUsage reports it.", "direction=\"recv\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return AverageOf(S.RecvSamples.Samples); }},
    {"qs_stream_rate_bytes_per_second", "gauge", "", "direction=\"send\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return AverageOf(S.SendSamples.Samples); }},
    {"qs_stream_queued_frames", "gauge", "Frames waiting in the stream's queue for tokens.", "direction=\"recv\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.RecvQueue.Count(); }},
    {"qs_stream_queued_frames", "gauge", "", "direction=\"send\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.SendQueue.Count(); }},
    {"qs_stream_dropped_frames_total", "counter",
     "Frames dropped: blocked rate, a penalty or throttle at zero, or a full queue.",
     "direction=\"recv\",reason=\"blocked\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.RecvDrops.Blocked; }},
    {"qs_stream_dropped_frames_total", "counter", "", "direction=\"recv\",reason=\"penalty\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.RecvDrops.Penalty; }},
    {"qs_stream_dropped_frames_total", "counter", "", "direction=\"recv\",reason=\"overflow\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.RecvDrops.Overflow; }},
    {"qs_stream_dropped_frames_total", "counter", "", "direction=\"send\",reason=\"blocked\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.SendDrops.Blocked; }},
    {"qs_stream_dropped_frames_total", "counter", "", "direction=\"send\",reason=\"penalty\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.SendDrops.Penalty; }},
    {"qs_stream_dropped_frames_total", "counter", "", "direction=\"send\",reason=\"overflow\"",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.SendDrops.Overflow; }},
    // Connections are tracked while a monitoring system scrapes, so the count is live.
    {"qs_stream_connections", "gauge", "Open connections of the stream.", "",
     [](const TCoreRuleStreamItem& S) -> uint64_t { return S.ConnectionCount(); }},
};
constexpr size_t kSeriesCount = std::size(kStreamSeries);

struct TStreamFigures {
  std::string Labels;  // rule_id, rule, stream_id, address
  // Values[k] belongs to kStreamSeries[k]; Collect fills every slot as soon as it has added the
  // entry.
  uint64_t Values[kSeriesCount];
};

struct TRuleFigures {
  std::string Labels;  // rule_id, rule
  bool Enabled = false;
  bool Limited = false;  // a numeric rate (not unlimited, blocked or suspended)
  // Copied for every rule, but printed only when Limited is set.
  int64_t LimitIn = 0, LimitOut = 0;
  uint64_t Streams = 0;
  // Starts at zero because Collect adds to it stream by stream; a rule without streams therefore
  // still shows its rows, with the value 0.
  uint64_t Sums[kSeriesCount] = {};
};

struct TAdapterFigures {
  uint32_t ID = 0;
  uint32_t Handle = 0;
  std::string Name;
  uint64_t FramesRead = 0;
  uint64_t HelpedBatches = 0;
  ADAPTER_QUEUE_STATS Queue{};  // what the adapter's edge dropped or marked before diverting
  // Shared ownership keeps the reader alive once the registry is unlocked, so its queue figures
  // can be asked for even if the capture thread leaves the registry meanwhile.
  std::shared_ptr<TCoreAdapterReader> Reader;
};

// Collect fills this by position, so the order of the members is part of the contract with its
// push_back.
struct TSenderFigures {
  std::string Adapter;
  uint64_t ByProducers = 0;
  uint64_t ByThread = 0;
  uint64_t Pushbacks = 0;
  uint64_t Drops = 0;
  uint64_t Direct = 0;
};

// The exposition text: each family's HELP and TYPE once, before its first sample.
class TExposition {
 public:
  // Only the directly preceding name is remembered. Calls for a, a, b write two headers, but a, b,
  // a would write the header of a twice, which the format does not allow.
  void Family(std::string_view Name, const char* Type, std::string_view Help) {
    if (Name == FLastFamily) return;
    FLastFamily = Name;
    FText.append("# HELP ").append(Name).append(" ").append(EscapeHelp(Help)).append("\n");
    FText.append("# TYPE ").append(Name).append(" ").append(Type).append("\n");
  }
  // Integers are written in full, so a large byte counter keeps its last digits; a double would
  // round above 2^53.
  void Sample(std::string_view Name, std::string_view LabelsA, std::string_view LabelsB, uint64_t Value) {
    Line(Name, LabelsA, LabelsB);
    FText.append(std::to_string(Value)).append("\n");
  }
  // Nine significant digits: 0.12345678912 is written as 0.123456789.
  void Sample(std::string_view Name, std::string_view LabelsA, std::string_view LabelsB, double Value) {
    Line(Name, LabelsA, LabelsB);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", Value);
    FText.append(buf).append("\n");
  }
  std::string Take() { return std::move(FText); }

 private:
  // Double quotes stay as they are, because the format escapes them in label values but not in
  // help text.
  static std::string EscapeHelp(std::string_view Text) {
    std::string out;
    for (const char c : Text) {
      if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else out += c;
    }
    return out;
  }
  // The two label parts are joined by a comma only when both are present, and the braces go when
  // neither is. With rule_id="3" and direction="recv" the result is
  // name{rule_id="3",direction="recv"} and a space, ready for the value. Both parts must arrive
  // already escaped.
  void Line(std::string_view Name, std::string_view A, std::string_view B) {
    FText.append(Name);
    if (!A.empty() || !B.empty()) {
      FText.append("{").append(A);
      if (!A.empty() && !B.empty()) FText.append(",");
      FText.append(B).append("}");
    }
    FText.append(" ");
  }
  std::string FText;
  std::string FLastFamily;
};

// Only the value is escaped, so Name must be a valid label name as it stands.
std::string Label(const char* Name, const std::string& Value) {
  return std::string(Name) + "=\"" + EscapeMetricLabel(Value) + "\"";
}

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  // Every byte is looked at, whatever matches, so the time says nothing about the secret.
  unsigned char diff = 0;
  // XOR gives zero just for equal bytes and OR keeps every bit once set: 'a' against 'b' gives 3,
  // and no later match can clear it.
  for (size_t i = 0; i < A.size(); ++i) diff |= static_cast<unsigned char>(A[i] ^ B[i]);
  return diff == 0;
}

}  // namespace

// Works character by character in one pass, so a backslash it adds is not escaped again. The value
// a\b"c becomes a\\b\"c. Rule and adapter names pass through here, and a raw quote or line feed in
// one would break the sample's line.
std::string EscapeMetricLabel(const std::string& Value) {
  std::string out;
  out.reserve(Value.size());
  for (const char c : Value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

TCoreMetricsServer::TCoreMetricsServer(TCoreMetricsSources Sources, TCoreMetricsOptions Options)
    : FSources(Sources), FOptions(std::move(Options)) {
  AllowedMethods = {THttpMethod::hmGet};
  // Options has been moved from by now, so the settings are read from FOptions. Without a user
  // name AuthMethods stays empty and the base asks for no login.
  if (!FOptions.User.empty()) AuthMethods = {THttpMethod::hmGet};
  Compress = true;
  SetDefaultPort(FOptions.Port);
  SetBindAddress(FOptions.Address);
  // A scrape is one short request; monitoring systems open few connections.
  TCoreHttpLimits limits = GetLimits();
  limits.MaxBodySize = 4096;
  limits.MaxInflatedSize = 4096;
  limits.ThreadCount = 4;
  SetLimits(limits);
}

// Workers may still be inside HandleGet or CheckGetLogin, which use FSources and FOptions.
// Stopping here, and not in the base destructor, also keeps those virtual calls bound to this
// class until the last request is done.
TCoreMetricsServer::~TCoreMetricsServer() { Deactivate(); }

uint32_t TCoreMetricsServer::CurrentTicks() const {
  return FSources.Timer ? FSources.Timer->Ticks() : TCoreTimer::CurrentTicks();
}

bool TCoreMetricsServer::CheckGetLogin(const std::string& User, const std::string& Pass, int& AuthID) {
  // There is one account and no user table, so a successful login also leaves the ID at 0.
  AuthID = 0;
  // Both are compared, so a wrong user name takes as long as a wrong password.
  const bool user = SameText(User, FOptions.User);
  const bool pass = SameText(Pass, FOptions.Password);
  return user && pass;
}

void TCoreMetricsServer::HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  // Document is the path without the query, so /metrics?x=1 is a scrape as well.
  if (Request.Document == kPath) {
    Response.Content = Collect();
    Response.ContentType = kContentType;
    // Stored after Collect, so a scrape that throws does not count. Relaxed order is enough
    // because no other data is published through this value.
    FLastScrapeTick.store(CurrentTicks(), std::memory_order_relaxed);
    return;
  }
  if (Request.Document == "/") {
    Response.Content =
        "<!DOCTYPE html><html><head><title>Quelstream metrics</title></head><body>"
        "<p><a href=\"/metrics\">/metrics</a></p></body></html>\n";
    Response.ContentType = "text/html; charset=utf-8";
    return;
  }
  RaiseStatus(404, "Not found");
}

std::string TCoreMetricsServer::Collect() const {
  std::vector<TRuleFigures> rules;
  std::vector<TStreamFigures> streams;
  uint64_t totalIn = 0, totalOut = 0;
  {
    TCorePersistentRuleList& list = FSources.Store.Rules();
    // Everything needed later is copied inside this block, strings included; no reference to a
    // rule or stream may leave it, since the list can change once it is unlocked.
    std::lock_guard lock(list);
    rules.reserve(static_cast<size_t>(list.Count()));
    for (const TCoreRuleItem& rule : list) {
      TRuleFigures& r = rules.emplace_back();
      // Built once per rule and reused as the start of each stream's labels, so a stream's row can
      // be matched to its rule by the same rule_id and rule.
      r.Labels = Label("rule_id", std::to_string(rule.ID)) + "," + Label("rule", rule.Name);
      r.Enabled = rule.Enabled;
      r.Limited = rule.RateType == TRuleRateType::rtValue && rule.RateValue.IsNumeric();
      r.LimitIn = rule.RateValue.InValue;
      r.LimitOut = rule.RateValue.OutValue;
      const TCoreRuleStreamList& list = rule.Streams;
      r.Streams = static_cast<uint64_t>(list.Count());
      for (int i = 0; i < list.Count(); ++i) {
        const TCoreRuleStreamItem& s = *list.ValueAt(i);
        TStreamFigures& f = streams.emplace_back();
        f.Labels = r.Labels + "," + Label("stream_id", std::to_string(s.ID)) + "," + Label("address", s.ToString());
        for (size_t k = 0; k < kSeriesCount; ++k) {
          f.Values[k] = kStreamSeries[k].Read(s);
          // The sum uses the value just stored, not a second reading, so a rule's row equals the
          // total of its streams' rows in the same scrape: 1000 and 500 give 1500.
          r.Sums[k] += f.Values[k];
        }
        // The same means as in the rate rows, added over all rules under the same lock.
        totalIn += AverageOf(s.RecvSamples.Samples);
        totalOut += AverageOf(s.SendSamples.Samples);
      }
    }
  }
  std::vector<TAdapterFigures> adapters;
  {
    TCoreThreadInfoList& registry = FSources.Registry;
    std::lock_guard lock(registry);
    for (int i = 0; i < registry.Count(); ++i) {
      const TCoreThreadInfoItem& item = *registry.ValueAt(i);
      TAdapterFigures& a = adapters.emplace_back();
      a.ID = registry.KeyAt(i);
      a.Handle = item.AdapterHandle;
      a.Name = item.AdapterName;
      // An entry without a reader keeps its zeros and is still listed and counted as a capture
      // thread.
      if (item.Reader) {
        a.FramesRead = item.Reader->FramesRead();
        a.HelpedBatches = item.Reader->HelpedBatches();
        a.Reader = item.Reader;
      }
    }
  }
  // Asked of the driver after the registry's lock is released.
  for (TAdapterFigures& a : adapters)
    if (a.Reader) a.Queue = a.Reader->QueueStats();
  std::vector<TSenderFigures> senders;
  {
    std::unordered_map<uint32_t, std::string> names;
    // Senders are keyed by adapter handle, while the registry is keyed by an ID of its own, so the
    // handle is what joins the two.
    for (const TAdapterFigures& a : adapters) names[a.Handle] = a.Name;
    TCoreFrameSender& sender = FSources.Sender;
    std::lock_guard lock(sender);
    for (int i = 0; i < sender.Count(); ++i) {
      const TCoreFrameSender::TTotals t = sender.Totals(sender.KeyAt(i));
      const auto name = names.find(sender.KeyAt(i));
      // A sender whose handle has no capture thread is labelled with the handle's number, for
      // example adapter="7", so its counters are not lost.
      senders.push_back({name == names.end() ? std::to_string(sender.KeyAt(i)) : name->second, t.ProducerFlushes,
                         t.ThreadFlushes, t.PushbackFlushes, t.QueueDrops, t.DirectSends});
    }
  }
  const TCoreUsage& usage = FSources.Store.Usage();
  // Buckets, sum and count all come from this one snapshot, whatever flushes finish while the text
  // is being written.
  const TCoreDurationHistogram::TSnapshot flush = usage.FlushDurations().Snapshot();

  TExposition out;
  out.Family("qs_build_info", "gauge", "The core's version.");
  // The braces fix the type: a plain 1 is an int, which converts equally well to either overload
  // of Sample and would not compile. The value is constant; the version is in the label.
  out.Sample("qs_build_info", Label("version", GetVersionText()), "", uint64_t{1});

  // Rules: their state, then the sums of their streams' rows.
  out.Family("qs_rule_enabled", "gauge", "1 while the rule is enabled.");
  for (const TRuleFigures& r : rules) out.Sample("qs_rule_enabled", r.Labels, "", uint64_t{r.Enabled});
  out.Family("qs_rule_limit_bytes_per_second", "gauge", "The rule's own rate limit (rules with a numeric rate).");
  for (const TRuleFigures& r : rules)
    if (r.Limited) {
      // The cast is needed to choose the integer overload, as a signed 64-bit value would be
      // ambiguous too.
      out.Sample("qs_rule_limit_bytes_per_second", r.Labels, "direction=\"recv\"", static_cast<uint64_t>(r.LimitIn));
      out.Sample("qs_rule_limit_bytes_per_second", r.Labels, "direction=\"send\"", static_cast<uint64_t>(r.LimitOut));
    }
  out.Family("qs_rule_streams", "gauge", "Streams of the rule.");
  for (const TRuleFigures& r : rules) out.Sample("qs_rule_streams", r.Labels, "", r.Streams);
  std::string family, help;
  for (size_t k = 0; k < kSeriesCount; ++k) {
    const TStreamSeries& series = kStreamSeries[k];
    // Skips the ten characters of "qs_stream_", so qs_stream_bytes_total becomes
    // qs_rule_bytes_total. Every family in the table must begin with that prefix, or the wrong
    // characters are cut.
    family = std::string("qs_rule_") + (series.Family + std::string_view("qs_stream_").size());
    // A row with empty help keeps the text of the row before it, which belongs to the same family.
    if (*series.Help) help = std::string("Sum over the rule's streams: ") + series.Help;
    out.Family(family, series.Type, help);
    // Series outside and rules inside: the format wants all samples of a family together, so the
    // loops cannot be swapped.
    for (const TRuleFigures& r : rules) out.Sample(family, r.Labels, series.Labels, r.Sums[k]);
  }
  for (size_t k = 0; k < kSeriesCount; ++k) {
    const TStreamSeries& series = kStreamSeries[k];
    // At the start help still holds the last text of the rule families; the first row has a help
    // text of its own and replaces it.
    if (*series.Help) help = series.Help;
    out.Family(series.Family, series.Type, help);
    for (const TStreamFigures& s : streams) out.Sample(series.Family, s.Labels, series.Labels, s.Values[k]);
  }
  out.Family("qs_rate_bytes_per_second", "gauge", "Sum of every stream's mean rate (in and out of XmlGetRealTimeUsage).");
  out.Sample("qs_rate_bytes_per_second", "direction=\"recv\"", "", totalIn);
  out.Sample("qs_rate_bytes_per_second", "direction=\"send\"", "", totalOut);

  // Capture and sender threads.
  out.Family("qs_capture_threads", "gauge", "Capture threads running, one per adapter.");
  out.Sample("qs_capture_threads", "", "", static_cast<uint64_t>(adapters.size()));
  out.Family("qs_capture_frames_total", "counter", "Frames the capture thread read and handed to the per-frame routine.");
  for (const TAdapterFigures& a : adapters)
    out.Sample("qs_capture_frames_total", Label("adapter_id", std::to_string(a.ID)) + "," + Label("adapter", a.Name), "",
               a.FramesRead);
  out.Family("qs_capture_helped_batches_total", "counter",
             "Batches of the adapter that its bridge partner's capture thread read.");
  for (const TAdapterFigures& a : adapters)
    out.Sample("qs_capture_helped_batches_total",
               Label("adapter_id", std::to_string(a.ID)) + "," + Label("adapter", a.Name), "", a.HelpedBatches);
  out.Family("qs_sender_frames_total", "counter",
             "Frames passed to the driver: by the thread that produced them, by the sender thread, or at "
             "once, outside the queue, by the thread that produced them (frames of quiet connections).");
  for (const TSenderFigures& s : senders) {
    out.Sample("qs_sender_frames_total", Label("adapter", s.Adapter), "by=\"producer\"", s.ByProducers);
    out.Sample("qs_sender_frames_total", Label("adapter", s.Adapter), "by=\"thread\"", s.ByThread);
    out.Sample("qs_sender_frames_total", Label("adapter", s.Adapter), "by=\"direct\"", s.Direct);
  }
  // Queue management beside the per-frame routine's own drops: the receive edge's, before a
  // frame is diverted, and the sender queues' (which push back and drop only when that fails).
  out.Family("qs_capture_dropped_frames_total", "counter",
             "Frames from the wire the adapter's edge dropped before diverting them, by reason: aqm (they had "
             "waited too long), ring (its receive buffer was full).");
  for (const TAdapterFigures& a : adapters) {
    const std::string labels = Label("adapter_id", std::to_string(a.ID)) + "," + Label("adapter", a.Name);
    out.Sample("qs_capture_dropped_frames_total", labels, "reason=\"aqm\"", a.Queue.AqmDrops);
    out.Sample("qs_capture_dropped_frames_total", labels, "reason=\"ring\"", a.Queue.RingDrops);
  }
  out.Family("qs_capture_ecn_marked_frames_total", "counter",
             "Frames from the wire the adapter's edge ECN-marked instead of dropping them.");
  for (const TAdapterFigures& a : adapters)
    out.Sample("qs_capture_ecn_marked_frames_total",
               Label("adapter_id", std::to_string(a.ID)) + "," + Label("adapter", a.Name), "", a.Queue.AqmMarks);
  out.Family("qs_sender_pushbacks_total", "counter",
             "Times a producer found its sender queue at its byte limit and passed it to the driver itself.");
  for (const TSenderFigures& s : senders) out.Sample("qs_sender_pushbacks_total", Label("adapter", s.Adapter), "", s.Pushbacks);
  out.Family("qs_sender_dropped_frames_total", "counter", "Frames a full sender queue could not take even after pushing back.");
  for (const TSenderFigures& s : senders) out.Sample("qs_sender_dropped_frames_total", Label("adapter", s.Adapter), "", s.Drops);

  // The usage flush.
  out.Family("qs_usage_flush_duration_seconds", "histogram",
             "How long a flush of the usage counters held the database and rule list locks.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < flush.Buckets.size(); ++i) {
    // The format expects each bucket to include all smaller ones: counts of 2, 3 and 0 are written
    // as 2, 5 and 5.
    cumulative += flush.Buckets[i];
    char le[32];
    // Buckets past the last bound have no upper limit and get the label +Inf, which the format
    // requires as the final bucket.
    if (i < TCoreDurationHistogram::kBounds.size()) std::snprintf(le, sizeof le, "le=\"%g\"", TCoreDurationHistogram::kBounds[i]);
    else std::snprintf(le, sizeof le, "le=\"+Inf\"");
    out.Sample("qs_usage_flush_duration_seconds_bucket", le, "", cumulative);
  }
  out.Sample("qs_usage_flush_duration_seconds_sum", "", "", flush.SumSeconds);
  out.Sample("qs_usage_flush_duration_seconds_count", "", "", flush.Count);
  out.Family("qs_usage_flush_failures_total", "counter", "Usage flushes that failed and were rolled back.");
  out.Sample("qs_usage_flush_failures_total", "", "", usage.FlushFailures());
  return out.Take();
}

}  // namespace qs
