// Rule adds and edits against the length of the rule list, and the rule list lock during
// XmlGetRules at 100,000 rules. Prints a Markdown table.
//
//   store_rules_bench [--rules N]     N: the rules added in the loop (default 100000)
//
// The adds run through TCoreStore::AddRule, the operation XmlAddRule performs once the document is
// read, on a database in a folder of its own (/dev/shm when there is one, so that the figures are
// the store's and not the disk's). The command port's figures are medians of 1,000 requests on
// one keep-alive connection. While XmlGetRules runs, a probe thread takes the rule list lock
// every millisecond, as a capture thread takes it for every batch of frames, and records how long
// it waited when it found the lock held.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "tests/remote/CommandServerFixture.h"

namespace qs {
namespace {

using TClock = std::chrono::steady_clock;

double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A folder of its own, removed at the end.
struct TFolder {
  std::filesystem::path Path;
  TFolder() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/qs-rules-bench-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    Path = templ;
  }
  ~TFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
};

// A rule as a console writes one: a name, a rate, a source range, ports, tracking.
std::unique_ptr<TCoreRuleItem> MakeRule(int I) {
  auto r = std::make_unique<TCoreRuleItem>();
  r->Name = "bench rule " + std::to_string(I);
  r->Enabled = true;
  r->RateValue.SetAsString(std::to_string(10000 + I % 1000) + ":" + std::to_string(5000 + I % 500));
  r->SrcAddr.AddrType = TRuleAddrType::atRangeIPv4;
  r->SrcAddr.SetAsString("10." + std::to_string(I / 65536 % 256) + "." + std::to_string(I / 256 % 256) + ".1,10.0.0.200");
  r->DstPort.SetPortType(TRulePortType::ptSpecific);
  r->DstPort.SetAsString("80,443");
  r->Tracking = TRuleTracking::rtSrcIPAddr;
  return r;
}

std::string RuleDocument(const TCommonRuleItem& Rule, TXMLCommand Command) {
  std::string doc;
  TCMDWriter w(doc);
  {
    TXMLNodeScope scope(w);
    w.OpenElement("item");
    Rule.SaveToXML(w);
  }
  w.Command = Command;
  w.Finish();
  return doc;
}

// Medians of 1,000 requests of one kind on one keep-alive connection, in ms.
double PortMedian(httplib::Client& Client, const std::function<std::string(int)>& Document, int Count = 1000) {
  std::vector<double> t;
  for (int i = 0; i < Count; ++i) {
    const std::string doc = Document(i);
    const auto start = TClock::now();
    const auto r = Client.Post("/", doc, "text/xml");
    t.push_back(Ms(TClock::now() - start));
    if (!r || r->status != 200 || r->body.find("<value>1</value>") == std::string::npos)
      throw std::runtime_error("a request failed: " + (r ? r->body : httplib::to_string(r.error())));
  }
  return Median(t);
}

struct TRow {
  std::string What, Figure, Target;
};

void Run(int Rules) {
  TFolder folder;
  testkit::TCommandServerCore core(folder.Path.string());
  core.Reload();
  core.Start();
  httplib::Client client("127.0.0.1", core.Port());
  client.set_keep_alive(true);
  client.set_read_timeout(600, 0);
  client.set_basic_auth("admin", "");
  std::vector<TRow> rows;

  // ---- adds through the command port at an empty list --------------------------------------------
  int added = 0;
  const double portAddFirst = PortMedian(client, [&](int) {
    return RuleDocument(*MakeRule(added++), TXMLCommand::XmlAddRule);
  });
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(core.Rules);
    for (const TCoreRuleItem& r : core.Rules) ids.push_back(r.ID);
  }
  const double portEditFirst = PortMedian(client, [&](int i) {
    auto r = MakeRule(i);
    r->ID = ids[static_cast<size_t>(i) % ids.size()];
    r->Name += " edited";
    return RuleDocument(*r, TXMLCommand::XmlEditRule);
  });

  // ---- the loop of adds through the store ---------------------------------------------------------
  std::vector<double> times;
  times.reserve(static_cast<size_t>(Rules));
  const auto loopStart = TClock::now();
  for (int i = 0; i < Rules; ++i) {
    auto rule = MakeRule(added++);
    const auto start = TClock::now();
    core.Store.AddRule(std::move(rule), 0);
    times.push_back(Ms(TClock::now() - start));

  }
  const double loopSeconds = Ms(TClock::now() - loopStart) / 1000;
  std::string blocks;
  for (size_t b = 0; b + 10000 <= times.size(); b += 10000)
    blocks += Format("%s%.3f", blocks.empty() ? "" : ", ", Median({times.begin() + static_cast<long>(b), times.begin() + static_cast<long>(b + 10000)}));

  const size_t window = std::min<size_t>(1000, times.size());
  const double firstMedian = Median({times.begin(), times.begin() + static_cast<long>(window)});
  const double lastMedian = Median({times.end() - static_cast<long>(window), times.end()});
  rows.push_back({Format("%d adds through TCoreStore::AddRule in a loop (%.1f s)", Rules, loopSeconds),
                  Format("first add %.3f ms, last add %.3f ms; median of the first 1,000 %.3f ms, of the last "
                         "1,000 %.3f ms: last / first = %.2f; medians of each 10,000: %s",
                         times.front(), times.back(), firstMedian, lastMedian, lastMedian / firstMedian,
                         blocks.c_str()),
                  "last no more than twice the first"});
  // The machine's load moves single figures by half; adds to the full list and to a new, empty one
  // taken in turns see the same load.
  {
    TFolder emptyFolder;
    testkit::TCommandServerCore empty(emptyFolder.Path.string());
    empty.Reload();
    std::vector<double> small, large;
    for (int i = 0; i < 2000; ++i) {
      for (testkit::TCommandServerCore* c : {&empty, &core}) {
        auto rule = MakeRule(added++);
        const auto start = TClock::now();
        c->Store.AddRule(std::move(rule), 0);
        (c == &empty ? small : large).push_back(Ms(TClock::now() - start));
      }
    }
    rows.push_back({"the same adds in turns: to a new list (0 to 2,000 rules) and to the full one",
                    Format("median %.3f ms at 0 to 2,000 rules, %.3f ms at %d rules: %.2f", Median(small), Median(large),
                           Rules + 1000, Median(large) / Median(small)),
                    "no more than twice"});
  }

  // ---- the command port at the full list ----------------------------------------------------------
  const int total = [&] {
    std::lock_guard lock(core.Rules);
    return core.Rules.Count();
  }();
  const double portAddLast = PortMedian(client, [&](int) {
    return RuleDocument(*MakeRule(added++), TXMLCommand::XmlAddRule);
  });
  ids.clear();
  {
    std::lock_guard lock(core.Rules);
    for (int i = core.Rules.Count() - 1000; i < core.Rules.Count(); ++i) ids.push_back(core.Rules[i].ID);
  }
  const double portEditLast = PortMedian(client, [&](int i) {
    auto r = MakeRule(i);
    r->ID = ids[static_cast<size_t>(i) % ids.size()];
    r->Name += " edited";
    return RuleDocument(*r, TXMLCommand::XmlEditRule);
  });
  rows.push_back({"XmlAddRule through the command port, median of 1,000",
                  Format("%.3f ms at 0 rules, %.3f ms at %d rules (%.2f)", portAddFirst, portAddLast, total,
                         portAddLast / portAddFirst),
                  "independent of the list"});
  rows.push_back({"XmlEditRule through the command port, median of 1,000",
                  Format("%.3f ms at 1,000 rules, %.3f ms at %d rules (%.2f)", portEditFirst, portEditLast, total + 1000,
                         portEditLast / portEditFirst),
                  "independent of the list"});

  // ---- XmlGetRules and the rule list lock -------------------------------------------------------
  // The former answer, for reference: the whole list written while the lock is held.
  double heldBefore = 0;
  {
    std::string xml;
    TCMDWriter w(xml);
    const auto start = TClock::now();
    {
      std::lock_guard lock(core.Rules);
      TXMLNodeScope scope(w);
      w.OpenElement("items");
      for (const TCoreRuleItem& rule : core.Rules) {
        TXMLNodeScope item(w);
        w.OpenElement("item");
        rule.SaveToXML(w);
        SaveListToXML(w, "streams", static_cast<size_t>(rule.Streams.Count()),
                      [&](size_t i) -> const TRemotable& { return *rule.Streams.ValueAt(static_cast<int>(i)); });
      }
    }
    heldBefore = Ms(TClock::now() - start);
    w.Finish();
  }
  // Waits of a thread that takes the lock every millisecond, as a capture thread takes it for
  // each batch of frames: while XmlGetRules runs, and for as long again without it.
  struct TWaits {
    double Max = 0, P99 = 0;
    size_t Probes = 0;
  };
  const auto probeWhile = [&](const std::function<void()>& Work) {
    std::atomic<bool> stop{false};
    std::vector<double> waits;
    std::thread probe([&] {
      while (!stop.load()) {
        // A free lock is no wait, whatever the scheduler does around the probe; a held one is
        // waited for.
        if (core.Rules.try_lock()) {
          core.Rules.unlock();
          waits.push_back(0);
        } else {
          const auto start = TClock::now();
          std::lock_guard lock(core.Rules);
          waits.push_back(Ms(TClock::now() - start));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Work();
    stop = true;
    probe.join();
    TWaits w;
    w.Probes = waits.size();
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
      w.Max = waits.back();
      w.P99 = waits[waits.size() * 99 / 100];
    }
    return w;
  };
  std::string doc;
  {
    TCMDWriter w(doc);
    w.Command = TXMLCommand::XmlGetRules;
    w.Finish();
  }
  double answerMs = 0;
  size_t answerSize = 0;
  const TWaits during = probeWhile([&] {
    const auto start = TClock::now();
    const auto answer = client.Post("/", doc, "text/xml");
    answerMs = Ms(TClock::now() - start);
    if (!answer || answer->status != 200) throw std::runtime_error("XmlGetRules failed");
    answerSize = answer->body.size();
  });
  const TWaits idle = probeWhile([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(answerMs)));
  });
  rows.push_back({Format("XmlGetRules at %d rules", total + 1000),
                  Format("answered in %.0f ms (%.1f MB); a thread taking the rule list lock every 1 ms waited at "
                         "most %.1f ms (99th percentile %.2f ms, %zu probes), and %.1f ms (%.2f ms) over as long "
                         "without XmlGetRules; the whole list written under the lock, as before, holds it %.0f ms",
                         answerMs, static_cast<double>(answerSize) / 1e6, during.Max, during.P99, during.Probes,
                         idle.Max, idle.P99, heldBefore),
                  "no long hold of the lock"});

  std::printf("| measured | figure | target |\n|---|---|---|\n");
  for (const TRow& r : rows) std::printf("| %s | %s | %s |\n", r.What.c_str(), r.Figure.c_str(), r.Target.c_str());
}

}  // namespace
}  // namespace qs

int main(int argc, char** argv) {
  int rules = 100000;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--rules") == 0 && i + 1 < argc) rules = std::atoi(argv[++i]);
  try {
    qs::Run(rules);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_rules_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
