/*
 * Builds the usage page a web login sees and switches the server that hands it out. A GET passes
 * CheckGetLogin, then the page server's HandleGet, which calls back CanServePath and FillTemplate;
 * the latter adds the settings' template lines and one object per stream shown. The login hands no
 * rule on, so FillTemplate searches the rule list again with the same name and password. The
 * switch holds the running server in FServer and passes replaced ones through FStopped to a single
 * reaper thread, with FLock guarding both.
 */
#include "core/remote/Core.WebInfo.h"

#include <algorithm>
#include <optional>

#include "common/Common.Exceptions.h"
#include "core/engine/Core.Rule.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.QuotaBoosts.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Store.h"
#include "core/store/Core.Usage.h"
#include "core/store/Core.WebFileList.h"

namespace qs {

namespace {

bool SystemNeighbour(const TIPAddr& IPAddr, THWAddr& HWAddr) { return IPAddr.GetHWAddr(HWAddr); }

// The client's address as the server reports it ("10.0.0.2", "fe80::1%eth0"); none for a text
// that is not an address.
std::optional<TIPAddr> ClientAddress(const std::string& RemoteIP) {
  // Cuts the zone off: "fe80::1%eth0" becomes "fe80::1". Without a '%' find returns npos and
  // substr keeps the whole text.
  const std::string text = RemoteIP.substr(0, RemoteIP.find('%'));
  uint32_t v4;
  if (IsValidIPv4Str(text, v4) && text.find(':') == std::string::npos) return TIPAddr(text);
  if (IsValidIPv6Str(text)) return TIPAddr(text);
  return std::nullopt;
}

// A login names a rule when the rule has a web password and both match exactly.
bool LoginMatches(const TCoreRuleItem& Rule, const std::string& User, const std::string& Pass) {
  return !Rule.UserPassword.empty() && Rule.Name == User && Rule.UserPassword == Pass;
}

// A null Quota stands for a rule without one, which gets the list. Day rows are too coarse for
// periods counted in hours or minutes.
bool HasPerDayList(const TCoreQuotaItem* Quota) {
  return !Quota || (Quota->Period != TQuotaPeriod::qpPerHour && Quota->Period != TQuotaPeriod::qpPerMin);
}

// The total is formatted from the sum of the raw counts, not from the two texts beside it.
void SetBytes(TWebJSON& Object, const TCommonSettings& Settings, uint64_t Recv, uint64_t Send) {
  Object.Set("recv", Settings.SizeText(Recv));
  Object.Set("send", Settings.SizeText(Send));
  Object.Set("total", Settings.SizeText(Recv + Send));
}

}  // namespace

// An empty Resolve is replaced by the system look-up, so FillTemplate can call FResolve untested;
// calling an empty std::function would throw.
TCoreHttpWebInfo::TCoreHttpWebInfo(TCoreStore& Store, THWAddrResolver Resolve)
    : TCorePageServer(Store.WebFiles()), FStore(Store), FResolve(Resolve ? std::move(Resolve) : SystemNeighbour) {
  AllowedMethods.Include(THttpMethod::hmGet);
  AuthMethods.Include(THttpMethod::hmGet);
  // Browsers send GETs without bodies; a page holds the database lock while it is filled, so
  // more workers than a few would only wait for it.
  TCoreHttpLimits limits = GetLimits();
  limits.MaxBodySize = 4096;
  limits.MaxInflatedSize = 4096;
  limits.MaxPendingBytes = 1u << 20;
  limits.ThreadCount = 8;
  SetLimits(limits);
}

// Stops the server while this class's members and overrides still exist; a handler still running
// later would call into a part already destroyed.
TCoreHttpWebInfo::~TCoreHttpWebInfo() { Deactivate(); }

void TCoreHttpWebInfo::HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  try {
    TCorePageServer::HandleGet(Request, Response);
  } catch (const ECoreHttpException&) {
    // Caught ahead of std::exception so that HTTP status answers stay out of the log.
    throw;
  } catch (const std::exception& e) {
    // The user sees the HTTP layer's error; the administrator learns why.
    FStore.Logger().LogErrorFmt("Web-info error: %s", e.what());
    throw;
  }
}

// One matching rule is enough. AuthID is left as it is, since FillTemplate matches the name and
// password itself.
bool TCoreHttpWebInfo::CheckGetLogin(const std::string& User, const std::string& Pass, int&) {
  TCorePersistentRuleList& rules = FStore.Rules();
  std::lock_guard lock(rules);
  for (const TCoreRuleItem& rule : rules)
    if (LoginMatches(rule, User, Pass)) return true;
  return false;
}

bool TCoreHttpWebInfo::CanServePath(const TCoreHttpRequest& Request) const { return Request.Document == "/"; }

// Every rule that matches the login contributes its streams, so rules sharing a name and password
// appear together. If the rules changed after the login, the array may end up empty.
void TCoreHttpWebInfo::FillTemplate(const TCoreHttpRequest& Request, TCoreHttpResponse&, TWebTemplate& Template) {
  // The client's addresses, looked up before any lock is taken.
  const std::optional<TIPAddr> clientIP = ClientAddress(Request.RemoteIP);
  // Stays empty when the client's address is unreadable or the resolver finds nothing; a tracked
  // hardware-address stream is then not shown.
  std::optional<THWAddr> clientHW;
  if (clientIP) {
    THWAddr hw;
    if (FResolve(*clientIP, hw)) clientHW = hw;
  }

  TCoreDB& db = FStore.DB();
  TCoreSettings& settings = FStore.Settings();
  TCorePersistentRuleList& rules = FStore.Rules();
  TCoreQuotaList& quotas = FStore.Quotas();
  TSQLiteLock dbLock(db);
  std::lock_guard settingsLock(settings);
  std::lock_guard rulesLock(rules);
  std::lock_guard quotasLock(quotas);
  std::lock_guard boostsLock(FStore.Boosts());

  // Period sums and per-day rows then both hold everything counted so far.
  FStore.Usage().FlushUsage();
  // Read once, so that the period window, the time left and the date texts agree with each other.
  const TDateTime now = FStore.Usage().CurrentTime();

  // The three parts become one template, so a section opened in the header may be closed in the
  // footer.
  Template.AddLines(settings.WebPageHeader);
  Template.AddLines(settings.WebPageUsage);
  Template.AddLines(settings.WebPageFooter);

  // The reference points into Template.Document and holds as long as no other key is added there.
  // Set even when nothing matches, so the JSON then has an empty array.
  TWebJSON& shown = Template.Document.Set("rule", TWebJSON::Array());
  for (TCoreRuleItem& rule : rules) {
    if (!LoginMatches(rule, Request.User, Request.Pass)) continue;
    // The pointer leads into the quota list and relies on quotasLock. From here on null means a
    // rule without a quota.
    const TCoreQuotaItem* quota = rule.RateType == TRuleRateType::rtQuota ? &quotas.FindByID(rule.QuotaID) : nullptr;
    TCoreQuotaStreamUsageList periodUsage;
    TVolumeThreshold boost;
    TDateTime periodFrom = 0, periodTo = 0;
    if (quota) {
      FStore.QuotaEvaluator().GetQuotaUsage(rule.ID, periodUsage);
      boost = FStore.QuotaEvaluator().ActiveBoostThreshold(rule.ID, *quota);
      QuotaPeriodWindow(*quota, now, periodFrom, periodTo);
    }

    for (int i = 0; i < rule.Streams.Count(); ++i) {
      const TCoreRuleStreamItem& stream = *rule.Streams.ValueAt(i);
      const bool tracked = rule.Tracking != TRuleTracking::rtNone;
      if (tracked) {
        const bool own = stream.AddrType == TCommonRuleStreamAddrType::atHWAddr
                             ? clientHW && stream.HasAddress(*clientHW)
                             : clientIP && stream.HasAddress(*clientIP);
        if (!own) continue;
      }

      TWebJSON item = TWebJSON::Object();
      item.Set("name", tracked ? rule.Name + " [" + stream.GetAddrData() + "]" : rule.Name);
      item.Set("rate", settings.RateText(quota ? stream.RateValue : rule.RateValue));
      if (quota) {
        TWebJSON& q = item.Set("quota", TWebJSON::Object());
        q.Set("name", quota->Name);
        q.Set("type", quota->ToStringWithBoost(boost));
        q.Set("expire", quota->PeriodEndText(now));
        q.Set("used", std::to_string(stream.QuotaUsage) + "%");
        uint64_t recv = 0, send = 0;
        // Entries are matched by the stream object they point to; a stream without an entry keeps
        // 0 and 0.
        for (const TCoreQuotaStreamUsageItem& u : periodUsage)
          if (u.Stream == &stream) recv = u.RecvBytes, send = u.SendBytes;
        // Adding members to item may move its values, so q must not be used from here on.
        SetBytes(item, settings, recv, send);
      } else {
        SetBytes(item, settings, stream.RecvBytes, stream.SendBytes);
      }

      if (HasPerDayList(quota)) {
        TCoreUsageUngroupedList days;
        days.Load(db, rule.ID, stream.ID, false, 0);
        std::vector<const TCoreUsageUngroupedItem*> kept;
        // Both ends of the window are cut to their dates and included: from the 3rd at 08:00 to
        // the 5th at 08:00 keeps the rows of the 3rd, 4th and 5th.
        for (const TCoreUsageUngroupedItem& day : days)
          if (!quota || (day.Day >= DateOf(periodFrom) && day.Day <= DateOf(periodTo))) kept.push_back(&day);
        std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->Day < b->Day; });
        TWebJSON& perDay = item.Set("perday", TWebJSON::Array());
        for (const TCoreUsageUngroupedItem* day : kept) {
          TWebJSON& row = perDay.Append(TWebJSON::Object());
          row.Set("date", settings.DateText(day->Day, now));
          SetBytes(row, settings, day->RecvBytes, day->SendBytes);
        }
      }
      shown.Append(std::move(item));
    }
  }
}

// ---- TCoreWebInfoSwitch -------------------------------------------------------------------------

TCoreWebInfoSwitch::TCoreWebInfoSwitch(TFactory Factory) : FFactory(std::move(Factory)) {
  FReaper = std::thread([this] { Reap(); });
}

TCoreWebInfoSwitch::~TCoreWebInfoSwitch() {
  {
    std::lock_guard lock(FLock);
    if (FServer) FStopped.push_back(std::move(FServer));
    // Set under FLock, so Reap cannot test its condition, miss the change and then sleep through
    // the notification.
    FEnding = true;
  }
  FWake.notify_all();
  // Reap returns once FStopped is empty, so this waits for the last server too. Destroying a
  // thread that is still joinable would end the program.
  FReaper.join();
}

void TCoreWebInfoSwitch::Reap() {
  std::unique_lock lock(FLock);
  for (;;) {
    FWake.wait(lock, [this] { return FEnding || !FStopped.empty(); });
    if (FStopped.empty()) return;  // ending, and nothing left to stop
    std::unique_ptr<TCoreHttpServer> server = std::move(FStopped.front());
    FStopped.pop_front();
    // With FLock free, Restart, IsActive and Port need not wait for the old server's requests; its
    // destruction below also happens unlocked.
    lock.unlock();
    // Waits for the requests in progress, which may need the locks Restart's caller holds.
    server->Deactivate();
    server.reset();
    lock.lock();
  }
}

void TCoreWebInfoSwitch::Restart(bool Enable, uint16_t Port) {
  std::unique_lock lock(FLock);
  if (FServer) {
    FStopped.push_back(std::move(FServer));
    FWake.notify_all();
  }
  if (!Enable) return;
  // Kept local until Activate succeeds. If it throws, the new server is destroyed here and FServer
  // stays null, because the old one was moved out above.
  std::unique_ptr<TCoreHttpServer> server = FFactory();
  server->SetDefaultPort(Port);
  server->Activate();
  FServer = std::move(server);
}

bool TCoreWebInfoSwitch::IsActive() const {
  std::lock_guard lock(FLock);
  return FServer && FServer->IsActive();
}

uint16_t TCoreWebInfoSwitch::Port() const {
  std::lock_guard lock(FLock);
  if (!FServer) return 0;
  const std::vector<uint16_t> ports = FServer->GetBoundPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace qs
