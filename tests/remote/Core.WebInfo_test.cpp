// The web-info server over a real store and a real HTTP connection from 127.0.0.1: logins, web
// files, the document of a user's streams, the page, and the switch the settings drive.

#include "core/remote/Core.WebInfo.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "tests/remote/CommandServerFixture.h"
#include "tests/remote/RemoteTestKit.h"
#include "tests/support/Support.Files.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Exercises the server end to end: a test fills rules, quotas, streams and files over a store in a
// temporary directory, sends HTTP requests and compares status, headers and body. WebInfoTest owns
// the store, a settable clock, a fake neighbour table and one running server; WebInfoSwitchTest
// adds a switch that runs further servers over the same store. Helpers create the rules and
// streams, and Count moves the clock to pick the day traffic is stored under. Where the database
// lock is held together with the rules or settings lock, the database lock is taken first.
constexpr uint64_t kMB = 1048576;

class WebInfoTest : public ::testing::Test {
 protected:
  // The clock callback reads Now on each call, so assigning Now in a test moves the time for the
  // whole core, with no restart of the server.
  WebInfoTest() : Core(Dir.Path().string(), [this] { return Now; }) {
    Core.Reload();
    Start();
  }
  // Stops the server while Core and the neighbour table, which its lookup callback and requests
  // use, still exist.
  ~WebInfoTest() override { Server.reset(); }

  void Start() {
    // The lookup stands in for the system's neighbour table. An address without an entry gives
    // false and leaves HW untouched. Tests change the map while the server runs, hence the lock.
    Server = std::make_unique<TCoreHttpWebInfo>(Core.Store, [this](const TIPAddr& IP, THWAddr& HW) {
      std::lock_guard lock(NeighboursLock);
      const auto it = Neighbours.find(IPAddrToStr(IP));
      if (it == Neighbours.end()) return false;
      HW = it->second;
      return true;
    });
    Server->SetBindAddress("127.0.0.1");
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // Port() reads back the one chosen.
    Server->SetDefaultPort(0);
    // The tables of wrong logins would otherwise wait for the guard against guessing.
    TCoreHttpLimits limits = Server->GetLimits();
    limits.LoginFreeFailures = 1000;
    Server->SetLimits(limits);
    Server->Activate();
  }
  // Works only after Activate: at(0) throws when no port is bound.
  uint16_t Port() const { return Server->GetBoundPorts().at(0); }

  // MB serves as both values of the threshold. The initial rate of 2000000 is what the document
  // shows as 1.91 MB/s (2000000 / 1048576). The quota's ID is returned for AddRule, since the list
  // owns the item.
  uint32_t AddQuota(const std::string& Name, TQuotaPeriod Period, int32_t MB = 100) {
    auto q = std::make_unique<TCoreQuotaItem>(Core.Settings);
    q->Name = Name;
    q->Period = Period;
    q->Threshold = TVolumeThreshold(MB, MB);
    q->InitialRate = TRuleRateValue(2000000, 2000000);
    q->ReducedRate = TRuleRateValue(200000, 200000);
    return Core.Quotas.AddItem(std::move(q)).ID;
  }
  // A QuotaID of 0 leaves the rule on its fixed rate of 1000 and 500; another value makes it a
  // quota rule, whose shown rate comes from the quota. The reference stays owned by the rule list.
  TCoreRuleItem& AddRule(const std::string& Name, const std::string& Password, TRuleTracking Tracking,
                         uint32_t QuotaID = 0) {
    auto r = std::make_unique<TCoreRuleItem>();
    r->Name = Name;
    r->UserPassword = Password;
    r->ValidityDate = 0;
    r->Tracking = Tracking;
    r->RateValue = TRuleRateValue(1000, 500);
    if (QuotaID) {
      r->RateType = TRuleRateType::rtQuota;
      r->QuotaID = QuotaID;
    }
    return Core.Rules.AddItem(std::move(r));
  }
  // Addr must suit the rule's tracking: an IP address, a hardware address, or a default TIPAddr()
  // for a rule that tracks nothing.
  template <class A>
  TCoreRuleStreamItem& AddStream(TCoreRuleItem& Rule, const A& Addr) {
    // As the packet path creates them: under the database and rule list locks.
    TSQLiteLock db(Core.DB);
    std::lock_guard lock(Core.Rules);
    TCoreRuleStreamItem& s = Rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(Rule, Addr));
    Core.Rules.OnStreamCreated(Rule, s);
    return s;
  }
  // Counts traffic on the stream; with a day, flushes it into that day (at 12:00).
  void Count(TCoreRuleStreamItem& Stream, uint32_t Recv, uint32_t Send, TDateTime Day = 0) {
    // The clock is put back at the end, so that the next request again sees the fixture's own
    // moment.
    const TDateTime saved = Now;
    if (Day != 0) Now = Day + EncodeTime(12, 0, 0);
    {
      std::lock_guard lock(Core.Rules);
      Stream.CountBytes(kDirReceive, Recv);
      Stream.CountBytes(kDirSend, Send);
    }
    // Must run before Now is restored, because the flush files the bytes under the clock's current
    // day. Without a day the bytes are only counted on the stream. The rules lock is already
    // released here.
    if (Day != 0) Core.Usage.FlushUsage();
    Now = saved;
  }

  // A GET with the login in the query (none when User is null) and optional headers.
  httplib::Result Get(const std::string& Path, const char* User = nullptr, const std::string& Pass = "",
                      const httplib::Headers& Headers = {}) {
    // Each call opens its own connection to the fixture's server, not to one started by the
    // switch.
    httplib::Client http("127.0.0.1", Port());
    http.set_read_timeout(20, 0);
    std::string target = Path;
    // Joins with "&" when the path already has a query: "/?output=json" becomes
    // "/?output=json&user=alice&pass=secret". Name and password are not escaped, so those with
    // special characters must go by basic authentication. An empty User still sends "user=",
    // unlike null.
    if (User) target += std::string(target.find('?') == std::string::npos ? "?" : "&") + "user=" + User + "&pass=" + Pass;
    return http.Get(target, Headers);
  }
  // The JSON document for a login (expects 200).
  std::string Json(const char* User, const std::string& Pass) {
    auto res = Get("/?output=json", User, Pass);
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that has a result.
    // The check after it keeps a failed connection from being dereferenced.
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return res->body;
  }

  std::vector<std::string> Events() {
    // Writes out what the logger still holds, so the query below finds the latest events in the
    // table.
    Core.Logger.Flush();
    std::vector<std::string> texts;
    TSQLiteLock db(Core.DB);
    TSQLiteQuery q(Core.DB, "SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
    while (q->Next()) texts.push_back(q->GetFieldAsString(0));
    return texts;
  }

  // Declaration order matters: Core is built from Dir's path and a callback on Now, so both must
  // come before it.
  test::TTempDir Dir;
  // The expected texts hang on this moment. At 14:20 the day has 9 hours 39 minutes left to 23:59
  // and the hour 39 minutes to 14:59, and the week began on Monday 6 May.
  TDateTime Now = EncodeDateTime(2024, 5, 8, 14, 20, 0);  // a Wednesday
  const TDateTime Today = EncodeDate(2024, 5, 8);
  testkit::TCommandServerCore Core;
  std::mutex NeighboursLock;
  std::map<std::string, THWAddr> Neighbours;  // guarded by NeighboursLock
  std::unique_ptr<TCoreHttpWebInfo> Server;
};

// Separates two refusals: 401 asks for a login when none or an empty user is given, and 403 turns
// down a login that was given but does not match. A rule with an empty web password can never be
// logged into, not even with an empty password.
TEST_F(WebInfoTest, LoginsOfPagesAndFilesComeFromTheQueryOrBasicAuthAndNeedAWebPassword) {
  AddRule("alice", "secret", TRuleTracking::rtNone);
  AddRule("nopass", "", TRuleTracking::rtNone);
  {
    auto file = std::make_unique<TCoreWebFileItem>();
    file->Name = "logo.png";
    file->Bytes = {1, 2, 3};
    Core.WebFiles.AddItem(std::move(file));
  }
  const auto basic = [](const std::string& Credentials) {
    return httplib::Headers{{"Authorization", "Basic " + Base64Encode(TBytes(Credentials.begin(), Credentials.end()))}};
  };
  // A null User leaves the query without a login, so the row tests the headers alone; "" sends an
  // empty name.
  struct TCase {
    const char* Name;
    std::string Path;
    const char* User;
    std::string Pass;
    httplib::Headers Headers;
    int Status;
  };
  const TCase cases[] = {
      {"no login", "/", nullptr, "", {}, 401},
      {"no login for a file", "/logo.png", nullptr, "", {}, 401},
      {"an empty user", "/", "", "secret", {}, 401},
      {"a wrong password", "/", "alice", "wrong", {}, 403},
      {"a wrong password for a file", "/logo.png", "alice", "wrong", {}, 403},
      {"the password in another case", "/", "alice", "Secret", {}, 403},
      {"the name in another case", "/", "Alice", "secret", {}, 403},
      {"an unknown user", "/", "mallory", "", {}, 403},
      {"a rule without a web password", "/", "nopass", "", {}, 403},
      {"a rule without a web password, basic", "/", nullptr, "", basic("nopass:"), 403},
      {"the query's login", "/", "alice", "secret", {}, 200},
      {"the query's login for a file", "/logo.png", "alice", "secret", {}, 200},
      {"basic authentication", "/", nullptr, "", basic("alice:secret"), 200},
      {"basic authentication wins over the query", "/", "alice", "wrong", basic("alice:secret"), 200},
      {"a wrong basic login wins over a right query", "/", "alice", "secret", basic("alice:wrong"), 403},
  };
  for (const TCase& c : cases) {
    auto res = Get(c.Path, c.User, c.Pass, c.Headers);
    // Checks that an answer arrived at all. A failed transfer has no response, and reading its
    // status would be invalid.
    ASSERT_TRUE(res) << c.Name;
    EXPECT_EQ(res->status, c.Status) << c.Name;
    // The header is what makes a browser ask for a name and password.
    if (c.Status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"Login required\"") << c.Name;
    }
    if (c.Status == 403) {
      // An unknown name, a wrong password and a rule without a password get the same text, so the
      // answer does not tell which one it was.
      EXPECT_EQ(res->body, "Forbidden") << c.Name;
    }
  }

  // The login is right, so the 405 can only come from the method: the server takes no POST here.
  httplib::Client http("127.0.0.1", Port());
  auto post = http.Post("/?user=alice&pass=secret", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(WebInfoTest, WebFilesAreServedAtTheirNamesInAnyCaseAndOtherPathsAnswer404) {
  AddRule("alice", "secret", TRuleTracking::rtNone);
  const auto add = [&](const std::string& Name, const std::string& Content) {
    auto file = std::make_unique<TCoreWebFileItem>();
    file->Name = Name;
    file->Bytes.assign(Content.begin(), Content.end());
    Core.WebFiles.AddItem(std::move(file));
  };
  // The explicit length keeps the zero bytes. Built from the literal alone, the string would end
  // at the first zero, after 8 of the 16 bytes, and the test would miss content cut off at a zero.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  add("Logo.PNG", png);
  add("css/Site.css", "body { color: red; }");
  add("dup.txt", "first");
  add("DUP.TXT", "second");

  // Type is compared only for status 200, so the 404 rows leave it empty.
  struct TCase {
    const char* Path;
    int Status;
    std::string Type;
    std::string Body;
  };
  // The 404 rows show that a name must match whole: no missing extension, no trailing slash, no
  // file found without its folder, and no default index page.
  const TCase cases[] = {
      {"/Logo.PNG", 200, "image/png", png},
      {"/logo.png", 200, "image/png", png},
      {"/LOGO.png", 200, "image/png", png},
      {"/css/site.css", 200, "text/css", "body { color: red; }"},
      {"/Dup.Txt", 200, "text/plain", "first"},  // the first match in list order
      {"/logo", 404, "", "No such file or directory"},
      {"/logo.png/", 404, "", "No such file or directory"},
      {"/site.css", 404, "", "No such file or directory"},
      {"/index.html", 404, "", "No such file or directory"},
      {"//", 404, "", "No such file or directory"},
  };
  for (const TCase& c : cases) {
    // The login is right in each row, so that a 404 is not hidden behind a 401 or 403.
    auto res = Get(c.Path, "alice", "secret");
    ASSERT_TRUE(res) << c.Path;
    EXPECT_EQ(res->status, c.Status) << c.Path;
    EXPECT_EQ(res->body, c.Body) << c.Path;
    if (c.Status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.Type) << c.Path;
    }
  }
}

TEST_F(WebInfoTest, TheDocumentOfATrackedQuotaRuleShowsTheClientsStreamInThePeriod) {
  const uint32_t quota = AddQuota("Daily 100 MB", TQuotaPeriod::qpPerDay);
  TCoreRuleItem& rule = AddRule("alice", "secret", TRuleTracking::rtSrcIPAddr, quota);
  TCoreRuleStreamItem& mine = AddStream(rule, TIPAddr("127.0.0.1"));
  TCoreRuleStreamItem& other = AddStream(rule, TIPAddr("10.0.0.9"));
  Count(mine, 5 * kMB, 1 * kMB, Today - 1);  // yesterday: outside the daily period
  Count(mine, 30 * kMB, 1536, Today);
  Count(mine, 10 * kMB, 512);  // not flushed yet
  Count(other, 1000, 1000, Today);
  Core.Eval.EvaluateQuotas(false);

  // Today's receipts are 30 + 10 = 40 MB, which is 40% of the 100 MB quota, and today's sends are
  // 1536 + 512 = 2048 bytes, or 2 kB. Yesterday's 5 MB and 1 MB count in neither the totals nor
  // the rows. The dash stands in an ordinary literal, because a raw string would keep the escape
  // as plain characters. The final newline belongs to the document.
  const std::string expected =
      R"({"rule":[{"name":"alice [127.0.0.1]","rate":"1.91 MB/s","quota":{"name":"Daily 100 MB",)"
      R"("type":"100 MB per day","expire":"9 hours )" "\u2014" R"( Today 23:59","used":"40%"},)"
      R"("recv":"40 MB","send":"2 kB","total":"40.0 MB",)"
      R"("perday":[{"date":"Today","recv":"40 MB","send":"2 kB","total":"40.0 MB"}]}]})"
      "\n";
  EXPECT_EQ(Json("alice", "secret"), expected);
  // The name "output" takes any letter case of "json".
  auto res = Get("/?output=JSON", "alice", "secret");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, expected);
  // The page itself shows the same figures.
  res = Get("/", "alice", "secret");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The cells run in a fixed order: rate, quota name, type, expiry, share used, received, sent. A
  // change to the default page template that moves them breaks this search.
  EXPECT_NE(res->body.find("<td>1.91 MB/s</td><td>Daily 100 MB</td><td>100 MB per day</td>"
                           "<td>9 hours \u2014 Today 23:59</td><td>40%</td><td>40 MB</td><td>2 kB</td>"),
            std::string::npos)
      << res->body;
  EXPECT_EQ(res->body.find("10.0.0.9"), std::string::npos);
}

TEST_F(WebInfoTest, PerDayRowsFollowTheQuotaPeriodAndAreMissingForHourAndMinuteQuotas) {
  // Days with usage: 30 April (before the month and the week), 5 May (a Sunday, before the
  // week), 6 May (the week's Monday), 8 May (today).
  const TDateTime days[] = {EncodeDate(2024, 4, 30), EncodeDate(2024, 5, 5), EncodeDate(2024, 5, 6), Today};
  struct TCase {
    const char* Name;
    TQuotaPeriod Period;  // noQuota: a rule with a fixed rate
    std::vector<TDateTime> Shown;
    bool Missing = false;
  };
  // A marker outside the periods used in the table. It is only compared and never given to
  // AddQuota.
  const TQuotaPeriod noQuota = static_cast<TQuotaPeriod>(99);
  // With today being Wednesday 8 May, the week keeps 6 and 8 May, the month adds 5 May, and 30
  // April shows only where no period limits the rows.
  const TCase cases[] = {
      {"day", TQuotaPeriod::qpPerDay, {Today}},
      {"week", TQuotaPeriod::qpPerWeek, {days[2], Today}},
      {"month", TQuotaPeriod::qpPerMonth, {days[1], days[2], Today}},
      {"indefinite", TQuotaPeriod::qpIndefinite, {days[0], days[1], days[2], Today}},
      {"no quota", noQuota, {days[0], days[1], days[2], Today}},
      {"hour", TQuotaPeriod::qpPerHour, {}, true},
      {"minute", TQuotaPeriod::qpPerMin, {}, true},
  };
  for (const TCase& c : cases) {
    // Rule and quota both carry the row's name, so the login picks out the row's rule later.
    const uint32_t quota = c.Period == noQuota ? 0 : AddQuota(c.Name, c.Period);
    TCoreRuleItem& rule = AddRule(c.Name, "pw", TRuleTracking::rtNone, quota);
    TCoreRuleStreamItem& stream = AddStream(rule, TIPAddr());
    // Stored newest first, listed oldest first.
    for (int i = 3; i >= 0; --i) Count(stream, 1000u * (i + 1), 10u * (i + 1), days[i]);
  }
  Core.Eval.EvaluateQuotas(false);
  for (const TCase& c : cases) {
    std::string perDay;
    for (TDateTime d : c.Shown) {
      // The amounts were derived from the day's index, so the index is looked up again. For 6 May
      // it is 2, which gives 3000 received, 30 sent and 1010 * 3 = 3030 in total.
      int i = 0;
      while (days[i] != d) ++i;
      const std::string recv = Core.Settings.SizeText(1000u * (i + 1));
      const std::string send = Core.Settings.SizeText(10u * (i + 1));
      const std::string total = Core.Settings.SizeText(1010u * (i + 1));
      perDay += std::string(perDay.empty() ? "" : ",") + "{\"date\":\"" + Core.Settings.DateText(d, Now) +
                "\",\"recv\":\"" + recv + "\",\"send\":\"" + send + "\",\"total\":\"" + total + "\"}";
    }
    const std::string json = Json(c.Name, "pw");
    if (c.Missing) {
      // The key itself must be missing; an empty list would fail here.
      EXPECT_EQ(json.find("perday"), std::string::npos) << c.Name << ": " << json;
    } else {
      // The search includes both the opening bracket and the end of the document, so an extra day
      // before or after the expected ones fails too.
      EXPECT_NE(json.find("\"perday\":[" + perDay + "]}]}"), std::string::npos) << c.Name << ": " << json;
    }
  }
}

TEST_F(WebInfoTest, TheQuotaTypeAddsTheBoostsOfThePeriodAndExpireFollowsThePeriod) {
  struct TCase {
    TQuotaPeriod Period;
    // Only the qpPerMin row shows this value in its texts ("per 10 minutes"); the others carry 5
    // to prove that it has no effect on them.
    uint32_t Minutes;
    const char* Type;
    const char* Expire;
  };
  // From 14:20 on Wednesday, the week's end on Sunday night is 4 days and some hours away, shown
  // as whole days. The 10-minute period ends at 14:30, ten minutes ahead, while day and hour are
  // shown to their last minute, 23:59 and 14:59.
  const TCase cases[] = {
      {TQuotaPeriod::qpPerDay, 5, "100 MB per day +50 MB", "9 hours \u2014 Today 23:59"},
      {TQuotaPeriod::qpPerHour, 5, "100 MB per 1 hour +50 MB", "39 minutes \u2014 Today 14:59"},
      {TQuotaPeriod::qpPerWeek, 5, "100 MB per week +50 MB", "4 days \u2014 "},  // ends Sunday 12 May
      {TQuotaPeriod::qpIndefinite, 5, "100 MB indefinitely +50 MB", "Never"},
      {TQuotaPeriod::qpPerMin, 10, "100 MB per 10 minutes +50 MB", "10 minutes \u2014 Today 14:30"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string name = "boosted" + std::to_string(n++);
    const uint32_t quota = AddQuota(name, c.Period);
    {
      // The quota is already in the live list, so it is changed under that list's lock.
      std::lock_guard lock(Core.Quotas);
      Core.Quotas.FindByID(quota).Minutes = c.Minutes;
    }
    TCoreRuleItem& rule = AddRule(name, "pw", TRuleTracking::rtNone, quota);
    AddStream(rule, TIPAddr());
    TQuotaBoostItem boost;
    boost.Threshold = TVolumeThreshold(50, 50);
    // The key joins rule and quota, so a boost of one row does not reach the others. In the
    // indefinite row a second boost would count as well and give +100 MB, which is why the old one
    // is left out there.
    Core.Boosts.AddBoost(QuotaBoostKey(rule.ID, quota), boost, Now);
    // An old boost of last year counts in no period but the indefinite one.
    if (c.Period != TQuotaPeriod::qpIndefinite) Core.Boosts.AddBoost(QuotaBoostKey(rule.ID, quota), boost, Now - 365);
    const std::string json = Json(name.c_str(), "pw");
    EXPECT_NE(json.find(std::string("\"type\":\"") + c.Type + "\""), std::string::npos) << json;
    // Expire is compared as a beginning, without a closing quote, because the weekly row leaves
    // its end date open. Type is compared up to its closing quote.
    EXPECT_NE(json.find(std::string("\"expire\":\"") + c.Expire), std::string::npos) << json;
  }
}

TEST_F(WebInfoTest, ARuleTrackingNothingShowsItsStreamToEveryClientWithLifetimeTotals) {
  TCoreRuleItem& rule = AddRule("bob", "pw", TRuleTracking::rtNone);
  TCoreRuleStreamItem& stream = AddStream(rule, TIPAddr());
  Count(stream, 2000, 1000, Today - 1);
  Count(stream, 1536, 0, Today);
  Count(stream, 1000000, 0);  // counted, not yet flushed: part of the totals and of today's row
  // Received is 2000 + 1536 + 1000000 = 1003536 and, with 1000 sent, the total is 1004536. Today's
  // row holds 1536 + 1000000 = 1001536. A fixed-rate rule has no quota object, and its name
  // carries no address in brackets because nothing is tracked.
  const std::string expected = std::string(R"({"rule":[{"name":"bob","rate":"0.98 kB : 500 bytes/s",)") +
                               R"("recv":")" + Core.Settings.SizeText(1003536) + R"(","send":"0.98 kB","total":")" +
                               Core.Settings.SizeText(1004536) + R"(","perday":[)" +
                               R"({"date":"Yesterday","recv":"1.95 kB","send":"0.98 kB","total":"2.93 kB"},)" +
                               R"({"date":"Today","recv":")" + Core.Settings.SizeText(1001536) +
                               R"(","send":"0 bytes","total":")" + Core.Settings.SizeText(1001536) + R"("}]}]})" "\n";
  EXPECT_EQ(Json("bob", "pw"), expected);
}

TEST_F(WebInfoTest, RulesOfOneNameShowByTheirPasswordInRuleOrder) {
  TCoreRuleItem& first = AddRule("shared", "one", TRuleTracking::rtNone);
  TCoreRuleItem& second = AddRule("shared", "two", TRuleTracking::rtNone);
  TCoreRuleItem& third = AddRule("shared", "one", TRuleTracking::rtNone);
  // Different amounts act as labels: 1, 2 and 3 bytes tell in the output which rule a stream
  // belongs to.
  Count(AddStream(first, TIPAddr()), 1, 0);
  Count(AddStream(second, TIPAddr()), 2, 0);
  Count(AddStream(third, TIPAddr()), 3, 0);
  // Collects the text after each "recv":" mark, which is 8 characters long, up to the next quote.
  // Going on from at + 1 finds the next mark, so the order of the document is kept.
  const auto recvs = [](const std::string& Json) {
    std::vector<std::string> out;
    for (size_t at = Json.find("\"recv\":\""); at != std::string::npos; at = Json.find("\"recv\":\"", at + 1))
      out.push_back(Json.substr(at + 8, Json.find('"', at + 8) - at - 8));
    return out;
  };
  // recv of each stream, then of each day row.
  EXPECT_EQ(recvs(Json("shared", "one")), (std::vector<std::string>{"1 byte", "1 byte", "3 bytes", "3 bytes"}));
  EXPECT_EQ(recvs(Json("shared", "two")), (std::vector<std::string>{"2 bytes", "2 bytes"}));
}

TEST_F(WebInfoTest, HardwareAddressStreamsAreTheClientsByTheNeighbourTable) {
  TCoreRuleItem& rule = AddRule("carol", "pw", TRuleTracking::rtSrcHWAddr);
  AddStream(rule, THWAddr("0A0000000001"));
  AddStream(rule, THWAddr("0A0000000002"));
  // The client is not in the neighbour table: none of the streams is its.
  EXPECT_EQ(Json("carol", "pw"), "{\"rule\":[]}\n");
  {
    std::lock_guard lock(NeighboursLock);
    // The key is the address in the text form the lookup callback uses. The server keeps running,
    // so the next request must ask the table anew rather than reuse the earlier miss.
    Neighbours["127.0.0.1"] = THWAddr("0A0000000002");
  }
  const std::string json = Json("carol", "pw");
  // The brackets show the hardware address that selected the stream, not the client's IP address.
  EXPECT_NE(json.find("\"name\":\"carol [0A0000000002]\""), std::string::npos) << json;
  EXPECT_EQ(json.find("0A0000000001"), std::string::npos) << json;
}

TEST_F(WebInfoTest, ThePageEscapesEveryValueFromTheRuleAndDeclaresAViewport) {
  const std::string name = "<script>alert(\"x\")</script> & 'co'";
  TCoreRuleItem& rule = AddRule(name, "pw", TRuleTracking::rtNone);
  Count(AddStream(rule, TIPAddr()), 1, 0);
  httplib::Client http("127.0.0.1", Port());
  // Basic authentication carries the name unchanged; in the query built by Get, its "&" and spaces
  // would break the login.
  http.set_basic_auth(name, "pw");
  auto res = http.Get("/");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  // This covers the whole page, so a plain script tag in the default template would fail it as
  // well.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("Usage summary for &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &apos;co&apos;"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
  EXPECT_NE(page.find("<!-- Insert your custom footer here -->\n</body>\n</html>"), std::string::npos) << page;
}

TEST_F(WebInfoTest, FaultsWhileFillingAnswer500AndReachTheEventLog) {
  // A quota rule whose quota has gone.
  const uint32_t quota = AddQuota("gone", TQuotaPeriod::qpPerDay);
  TCoreRuleItem& rule = AddRule("dave", "pw", TRuleTracking::rtNone, quota);
  AddStream(rule, TIPAddr());
  {
    std::lock_guard lock(Core.Rules);
    // Only one quota exists in this test, so this ID leads to none and filling the document
    // throws.
    rule.QuotaID = quota + 100;
  }
  auto res = Get("/", "dave", "pw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const std::vector<std::string> events = Events();
  // The client sees only the status; the reason is found in the event log.
  EXPECT_NE(std::find(events.begin(), events.end(), "Web-info error: Object for this action was not found"), events.end());

  // A usage template that does not parse spoils the page, not the document.
  {
    std::lock_guard lock(Core.Rules);
    // Puts the quota back, so that the next 500 can come from the template alone.
    rule.QuotaID = quota;
  }
  // The section is opened and never closed, which is a parse error. The JSON document does not go
  // through this template and must still answer 200.
  Core.EditSettings([](TCoreSettings& S) { S.WebPageUsage = {"{{#rule}}", "{{name}}"}; });
  res = Get("/", "dave", "pw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  res = Get("/?output=json", "dave", "pw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// ---- the switch ------------------------------------------------------------------------------------

// True while something accepts connections on 127.0.0.1:Port.
bool Listening(uint16_t Port) { return testkit::TRawSocket(Port).Connected; }


// The base class's server runs here too, on its own port. Port() and Get() reach that one, so
// these tests connect to Switch.Port() themselves. Switch is declared last and is thus destroyed
// before the lock and promise its servers' callback uses.
class WebInfoSwitchTest : public WebInfoTest {
 protected:
  WebInfoSwitchTest()
      : Switch([this] {
          auto s = std::make_unique<TCoreHttpWebInfo>(Core.Store, [this](const TIPAddr&, THWAddr&) {
            std::lock_guard lock(ArrivedLock);
            // Signals the first request only. The promise is dropped at once, since setting it a
            // second time would throw.
            if (Arrived) Arrived->set_value();
            Arrived.reset();
            return false;
          });
          s->SetBindAddress("127.0.0.1");
          return s;
        }) {}

  std::mutex ArrivedLock;
  std::unique_ptr<std::promise<void>> Arrived;  // guarded by ArrivedLock; set while a test waits for a request
  TCoreWebInfoSwitch Switch;
};

TEST_F(WebInfoSwitchTest, StartsStopsAndMovesToAnotherPort) {
  AddRule("alice", "secret", TRuleTracking::rtNone);
  EXPECT_FALSE(Switch.IsActive());
  EXPECT_EQ(Switch.Port(), 0);

  Switch.Restart(true, 0);
  ASSERT_TRUE(Switch.IsActive());
  const uint16_t first = Switch.Port();
  ASSERT_NE(first, 0);
  {
    httplib::Client http("127.0.0.1", first);
    // A 401 is enough to show that the page's handler answers on the new port.
    auto res = http.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }

  Switch.Restart(true, 0);  // another port of the system's choice
  const uint16_t second = Switch.Port();
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Listening(second));
  // Polled, because Restart may return before the old server has closed its port.
  EXPECT_TRUE(test::WaitUntil("the first port is closed", [&] { return !Listening(first); }));

  // When switching off, the port passed in does not matter: Port() falls back to 0.
  Switch.Restart(false, second);
  EXPECT_FALSE(Switch.IsActive());
  EXPECT_EQ(Switch.Port(), 0);
  EXPECT_TRUE(test::WaitUntil("the second port is closed", [&] { return !Listening(second); }));

  // A port that is taken: the bind's error, and the server stays off.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address was zeroed, so the port is 0 and the system picks one; getsockname then reads it
  // back in network byte order. Holding it open is what makes the switch's bind fail.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_THROW(Switch.Restart(true, ntohs(a.sin_port)), EHardException);
  EXPECT_FALSE(Switch.IsActive());
  ::close(blocker);
}

// The settings restart the server under the database and settings locks, which a request in
// progress may be waiting for: the restart must not wait for that request.
TEST_F(WebInfoSwitchTest, ARestartUnderTheLocksDoesNotWaitForARequestThatWaitsForThem) {
  AddRule("alice", "secret", TRuleTracking::rtNone);
  Switch.Restart(true, 0);
  const uint16_t port = Switch.Port();
  std::future<void> arrived;
  {
    // The promise must be in place before the request is sent, or its arrival would go unnoticed
    // and the wait below would time out.
    std::lock_guard lock(ArrivedLock);
    Arrived = std::make_unique<std::promise<void>>();
    arrived = Arrived->get_future();
  }

  // Declared outside the locked block on purpose. The destructor of an async future waits for its
  // task, and the request can finish only after the locks are released, also when an ASSERT leaves
  // the block early.
  std::future<int> status;
  {
    TSQLiteLock db(Core.DB);
    std::lock_guard settings(Core.Settings);
    status = std::async(std::launch::async, [port] {
      httplib::Client http("127.0.0.1", port);
      // Longer than the 20 seconds of the waits below, so the client does not give up while the
      // locks are still held.
      http.set_read_timeout(30, 0);
      auto res = http.Get("/?user=alice&pass=secret");
      return res ? res->status : -1;
    });
    // The request is inside the page's handler, on its way to the database lock.
    ASSERT_EQ(arrived.wait_for(20s), std::future_status::ready);
    // This thread holds both locks, so the restart runs on another one. It would miss the deadline
    // if it needed either lock or waited for the request.
    auto restart = std::async(std::launch::async, [&] { Switch.Restart(true, 0); });
    ASSERT_EQ(restart.wait_for(20s), std::future_status::ready) << "the restart waits for the request";
    // Passes on an exception thrown inside the restart, which would otherwise be lost.
    restart.get();
    EXPECT_NE(Switch.Port(), port);
  }
  // Once the locks are free the request is answered in full by the stopped server.
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
  // 200 rather than -1 shows that the replaced server did not drop the connection it was still
  // serving.
  EXPECT_EQ(status.get(), 200);
  EXPECT_TRUE(test::WaitUntil("the port is closed", [&] { return !Listening(port); }));
}

}  // namespace
}  // namespace qs
