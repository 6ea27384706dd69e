// The store owner: what it builds, the hooks it connects, and the one list of secrets.
#include "core/store/Core.Store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "core/store/Core.Groups.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Schedules.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Usage.h"
#include "tests/support/Support.Clock.h"
#include "tests/store/StoreTestUtil.h"

namespace qs {
namespace {

// Every published text property below Record whose name says it holds a password, as a dotted
// property path.
void CollectPasswordPaths(TRemotable& Record, const std::string& Prefix, std::set<std::string>& Out) {
  for (const TPropInfo& p : Record.Props()) {
    const std::string path = Prefix + p.Name;
    if (p.IsObject()) {
      const TPropObject object = p.Object(Record);
      if (auto* nested = std::get_if<TRemotable*>(&object); nested && *nested)
        CollectPasswordPaths(**nested, path + ".", Out);
      continue;
    }
    std::string lower = p.Name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (p.Kind == TPropKind::String && lower.find("pass") != std::string::npos) Out.insert(path);
  }
}

std::set<std::string> ListedSecrets(TSecretRecord Record) {
  std::set<std::string> out;
  for (const TSecretField& f : SecretFields())
    if (f.Record == Record) out.insert(f.Property);
  return out;
}

TEST(CoreStore, EverySecretOfTheSettingsAndRulesIsListedOnce) {
  test::TTempDir dir;
  TCoreStore store(TCoreStoreOptions{.DataDir = dir.Path().string(), .Timer = nullptr, .Clock = {}});
  std::set<std::string> settings, rule;
  CollectPasswordPaths(store.Settings(), "", settings);
  TCoreRuleItem r;
  CollectPasswordPaths(r, "", rule);
  // What a limited session must never read, by name.
  EXPECT_EQ(settings, (std::set<std::string>{"Email.AuthPass", "LimitedPassword", "UserPassword"}));
  EXPECT_EQ(rule, (std::set<std::string>{"UserPassword"}));
  EXPECT_EQ(ListedSecrets(TSecretRecord::srSettings), settings);
  EXPECT_EQ(ListedSecrets(TSecretRecord::srRule), rule);
  for (const TSecretField& f : SecretFields()) {
    // Each names where it is stored: a CONFIG key for a setting, a RULE column for a rule.
    EXPECT_EQ(f.ConfigKey != nullptr, f.Record == TSecretRecord::srSettings) << f.Property;
    EXPECT_EQ(f.Column != nullptr, f.Record == TSecretRecord::srRule) << f.Property;
  }
}

TEST(CoreStore, TheQuotaEvaluationLogsARateChangeInTheEventLog) {
  test::TTempDir dir;
  TDateTime now = EncodeDateTime(2024, 5, 8, 14, 20, 0);
  TCoreStore store(TCoreStoreOptions{.DataDir = dir.Path().string(), .Timer = nullptr, .Clock = [&] { return now; }});
  store.Logger().SetEndProcessHook([] {});
  store.LoadSettings();
  store.LoadLists();

  auto q = std::make_unique<TCoreQuotaItem>(store.Settings());
  q->Name = "daily";
  q->Period = TQuotaPeriod::qpPerDay;
  q->Threshold = TVolumeThreshold(1, 1);
  q->InitialRate = TRuleRateValue(2000000, 2000000);
  q->ReducedRate = TRuleRateValue(200000, 200000);
  const uint32_t quotaID = store.Quotas().AddItem(std::move(q)).ID;
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->Name = "quota rule";
  rule->RateType = TRuleRateType::rtQuota;
  rule->QuotaID = quotaID;
  const uint32_t ruleID = store.AddRule(std::move(rule), 0);
  {
    TSQLiteLock db(store.DB());
    std::lock_guard lock(store.Rules());
    TCoreRuleItem& r = store.Rules().FindByID(ruleID);
    TCoreRuleStreamItem& s = r.Streams.Add(std::make_unique<TCoreRuleStreamItem>(r, TIPAddr("10.0.0.1")));
    store.Rules().OnStreamCreated(r, s);
    s.CountBytes(kDirReceive, 2 * 1048576);
  }
  store.Usage().FlushUsage();
  // The timer job's form: with notifications.
  store.QuotaEvaluator().EvaluateJob();

  TCoreLogList log;
  store.Logger().ReadLog(log, 1u << static_cast<int>(TLogItemSeverity::isInfo));
  ASSERT_EQ(log.Count(), 1);
  EXPECT_EQ(log[0].Msg.rfind("Rate limit changed for quota rule from ", 0), 0u) << log[0].Msg;
}


TEST(CoreStore, TheTimerSwitchesScheduledRulesAndPurgesGroupCachesEvery30Ticks) {
  test::TTempDir dir;
  TDateTime now = EncodeDateTime(2024, 5, 6, 8, 59, 0);  // a Monday
  auto clock = std::make_unique<test::TManualTickClock>();
  test::TManualTickClock& ticks = *clock;
  TCoreTimer timer(std::move(clock));
  TCoreTimer::SetGlobal(&timer);
  {
    TCoreStore store(TCoreStoreOptions{.DataDir = dir.Path().string(), .Timer = &timer, .Clock = [&] { return now; }});
    store.Logger().SetEndProcessHook([] {});
    store.LoadSettings();
    store.LoadLists();
    auto schedule = std::make_unique<TCoreScheduleItem>();
    schedule->Name = "from nine";
    schedule->SetDayText(1, "000000000111111111111111");
    const uint32_t scheduleID = store.Schedules().AddItem(std::move(schedule)).ID;
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->Name = "scheduled";
    rule->Enabled = true;
    rule->Scheduled = true;
    rule->ScheduleID = scheduleID;
    const uint32_t ruleID = store.AddRule(std::move(rule), 0);
    auto group = std::make_unique<TCoreGroupItem>();
    group->Name = "six";
    for (int i = 1; i <= 6; ++i) {
      auto e = std::make_unique<TGroupAddrItem>();
      e->AddrType = TRuleAddrType::atSingleIPv4;
      e->SetAsString("10.0.0." + std::to_string(i));
      group->Items.Add(std::move(e));
    }
    const uint32_t groupID = store.AddGroup(std::move(group));
    // The two jobs as the core's timer table registers them.
    TCoreTimerJobs jobs(timer);
    jobs.Add(30, &TCoreScheduleEvaluator::EvaluateJob, store.ScheduleEvaluator());
    jobs.Add(30, &TCoreGroupList::PurgeCaches, store.Groups());
    const auto enabled = [&] {
      std::lock_guard lock(store.Rules());
      return store.Rules().FindByID(ruleID).Enabled;
    };
    const auto cached = [&] {
      std::lock_guard lock(store.Groups());
      return store.Groups().FindByID(groupID).CacheCount();
    };
    ticks.AdvanceTo(timer, 1);
    {
      std::lock_guard lock(store.Rules());
      TRuleAddr a;
      a.AddrType = TRuleAddrType::atGroup;
      a.SetGroupID(groupID);
      EXPECT_TRUE(store.Rules().TestRuleAddr(a, TIPAddr("10.0.0.6"), THWAddr()));
    }
    EXPECT_EQ(cached(), 1);
    EXPECT_FALSE(enabled());
    now = EncodeDateTime(2024, 5, 6, 9, 0, 0);
    // The jobs of a tick run once the counter has moved on to it: they have run when it reads
    // the tick after.
    ticks.AdvanceTo(timer, 30);
    EXPECT_FALSE(enabled()) << "the evaluation runs at tick 30";
    EXPECT_EQ(cached(), 1);
    ticks.AdvanceTo(timer, 31);
    EXPECT_TRUE(enabled());
    EXPECT_EQ(cached(), 1) << "idle for 29 ticks at the purge of tick 30";
    ticks.AdvanceTo(timer, 61);
    EXPECT_EQ(cached(), 0) << "idle for 59 ticks at the purge of tick 60";
    jobs.Clear();
  }
  TCoreTimer::SetGlobal(nullptr);
}

}  // namespace
}  // namespace qs
