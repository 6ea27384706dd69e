#pragma once
// TCoreMetricsServer: the core's figures for monitoring systems, in the Prometheus text
// exposition format (version 0.0.4), on a port and address of their own.
//
//   GET /metrics   the figures now; GET / a short page that links there; anything else 404.
//
// What it shows: per rule and per stream the bytes counted (the streams' RecvBytes and SendBytes
// that XmlGetStreams answers), the current rates (the mean of the 30 one-second samples, as
// XmlGetRealTimeUsage computes them), the frames dropped by reason, the frames waiting in the
// queues; per capture thread the frames read and the batches read for it by its bridge partner;
// per sender the frames passed to the driver by the producing threads and by the sender thread;
// the usage flush's durations as a histogram and its failures. A rule's figures are the sums of
// its streams', so a rule's counters fall back when one of its streams is reset, as a counter
// that restarts.
//
// The per-stream figures are one table in Core.Metrics.cpp (family, type, help, labels, how to
// read it from the stream); a rule's figures follow from the same rows. The connection count of
// a stream is one more row there, once the streams keep their connections.
//
// Reading the figures takes the rule list lock for one pass over the streams (no database lock),
// then the capture-thread registry's lock and the sender dictionary's lock, one after the other;
// the text is written after every lock is released. Every scrape of /metrics counts as watching
// the live figures (LastScrapeTick), which keeps the engine's live tracking on.
//
// Authentication: none, or HTTP Basic with one user and password from the configuration.
//
// Thread safety: requests run on the server's connection threads; the sources outlive the
// server and are reached only under their locks.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/remote/Core.Http.Server.h"

namespace qs {

class TCoreStore;
class TCoreThreadInfoList;
class TCoreFrameSender;
class TCoreTimer;

// What the endpoint reads. TCoreMain fills it; the server keeps the references.
struct TCoreMetricsSources {
  TCoreStore& Store;               // the rules with their streams, the usage flush figures
  TCoreThreadInfoList& Registry;   // the capture threads
  TCoreFrameSender& Sender;        // the sender threads
  TCoreTimer* Timer = nullptr;     // ticks of the scrape moment; null: the global timer's
};

struct TCoreMetricsOptions {
  uint16_t Port = 9701;            // 0: the system chooses
  std::string Address = "127.0.0.1";  // "": every address
  std::string User;                // empty: no authentication
  std::string Password;
};

class TCoreMetricsServer : public TCoreHttpServer {
 public:
  static constexpr const char* kPath = "/metrics";
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // GET only; inactive until Activate.
  TCoreMetricsServer(TCoreMetricsSources Sources, TCoreMetricsOptions Options);
  ~TCoreMetricsServer() override;

  // The exposition text of the figures now.
  std::string Collect() const;

  // Ticks at the last scrape of /metrics (0: none yet).
  uint32_t LastScrapeTick() const noexcept { return FLastScrapeTick.load(std::memory_order_relaxed); }

 protected:
  void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;
  bool CheckGetLogin(const std::string& User, const std::string& Pass, int& AuthID) override;

 private:
  uint32_t CurrentTicks() const;

  TCoreMetricsSources FSources;
  TCoreMetricsOptions FOptions;
  std::atomic<uint32_t> FLastScrapeTick{0};
};

// A label value or help text escaped for the exposition format: backslash, double quote (in
// label values) and line feed.
std::string EscapeMetricLabel(const std::string& Value);

}  // namespace qs
