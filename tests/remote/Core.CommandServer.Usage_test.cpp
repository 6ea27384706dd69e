// The usage, quota-usage and quota-boost commands through a real command server.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>

#include "common/Common.DateUtil.h"
#include "common/Common.Streaming.h"
#include "core/store/Core.QuotaBoosts.h"
#include "core/store/Core.Usage.h"
#include "tests/remote/CommandServerFixture.h"
#include "tests/support/Support.Files.h"

namespace qs {
namespace {

// The volume thresholds in these tests are counted in this unit: 12 * kMB of traffic against a
// threshold of 10 is a used value of 1.2.
constexpr uint64_t kMB = 1048576;

class UsageCommandsTest : public ::testing::Test {
 protected:
  // The clock lambda reads Now through this, which works because Dir and Now are declared before
  // Core and so are built first. Start has to run before Port is asked.
  UsageCommandsTest()
      : Core(Dir.Path().string(), [this] { return Now; }) {
    Core.Reload();
    Core.Start();
    Http = std::make_unique<httplib::Client>("127.0.0.1", Core.Port());
    // No password is set here, and the server takes an empty one from a loopback client.
    Http->set_basic_auth("admin", "");
    Http->set_read_timeout(20, 0);

    auto q = std::make_unique<TCoreQuotaItem>(Settings);
    q->Name = "daily";
    q->Period = TQuotaPeriod::qpPerDay;
    q->Threshold = TVolumeThreshold(10, 10);
    q->InitialRate = TRuleRateValue(2000000, 2000000);
    q->ReducedRate = TRuleRateValue(200000, 200000);
    QuotaID = Quotas.AddItem(std::move(q)).ID;
    auto r = std::make_unique<TCoreRuleItem>();
    r->Name = "lab";
    r->ValidityDate = 0;
    r->Tracking = TRuleTracking::rtSrcIPAddr;
    r->RateType = TRuleRateType::rtQuota;
    r->QuotaID = QuotaID;
    // Differs from both quota rates, so a stream left on the rule's own rate would fail the rate
    // checks.
    r->RateValue = TRuleRateValue(1000, 1000);
    TCoreRuleItem& rule = Rules.AddItem(std::move(r));
    RuleID = rule.ID;
    Stream = &rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(rule, TIPAddr("10.0.0.1")));
    Rules.OnStreamCreated(rule, *Stream);
  }
  ~UsageCommandsTest() override { Core.Stop(); }

  // Sends the command and parses the answer; Ok expects value 1.
  pugi::xml_node Run(TXMLCommand Cmd, const std::function<void(TXMLWriter&)>& Payload, bool Ok = true) {
    std::string doc;
    {
      TCMDWriter w(doc);
      // An empty function would throw when called, and XmlDelAllRules is sent with none.
      if (Payload) Payload(w);
      w.Command = Cmd;
      w.Finish();
    }
    auto res = Http->Post("/", doc, "text/xml");
    EXPECT_TRUE(res && res->status == 200);
    Answer.reset();
    // With no reply an empty text is parsed. pugixml then hands out null nodes whose values are
    // "", so the checks fail without a crash.
    Answer.load_string(res ? res->body.c_str() : "");
    pugi::xml_node root = Answer.child("root");
    EXPECT_EQ(std::string(root.child("status").child_value("value")), Ok ? "1" : "0")
        << XMLCommandToName(Cmd) << ": " << root.child("status").child_value("message");
    // The node points into Answer and is dead once the next Run resets it. Copy a value that has
    // to outlive that.
    return root;
  }
  std::string Message() { return Answer.child("root").child("status").child_value("message"); }
  // The id text of the boost commands, rule first: rule 3 and quota 7 give "3,7".
  std::string BoostID() const { return std::to_string(RuleID) + "," + std::to_string(QuotaID); }

  test::TTempDir Dir;
  TDateTime Now = EncodeDateTime(2024, 5, 8, 14, 20, 0);
  testkit::TCommandServerCore Core;
  TCoreDB& DB = Core.DB;
  TCoreSettings& Settings = Core.Settings;
  TCorePersistentRuleList& Rules = Core.Rules;
  TCoreQuotaList& Quotas = Core.Quotas;
  TCoreQuotaBoostDict& Boosts = Core.Boosts;
  TCoreUsage& Usage = Core.Usage;
  TCoreQuotaEvaluator& Eval = Core.Eval;
  std::unique_ptr<httplib::Client> Http;
  pugi::xml_document Answer;
  uint32_t QuotaID = 0, RuleID = 0;
  // Owned by the rule, so it must not be used after XmlDelAllRules.
  TCoreRuleStreamItem* Stream = nullptr;
};

// Nothing here calls FlushUsage, so the counted bytes can reach the answers only if the query
// commands write them out first.
TEST_F(UsageCommandsTest, UsageQueriesFlushFirst) {
  {
    // Released at the end of the block, since the server's thread may need it while Run waits for
    // the answer.
    std::lock_guard lock(Rules);
    Stream->CountBytes(kDirReceive, 1500);
    Stream->CountBytes(kDirSend, 40);
  }
  pugi::xml_node root = Run(TXMLCommand::XmlGetUsageGrouped, [&](TXMLWriter& w) {
    w.WriteCardinal("id", RuleID);
    w.WriteBoolean("limit", true);
    w.WriteDate("day", EncodeDate(2024, 5, 8));
  });
  pugi::xml_node item = root.child("items").child("item");
  EXPECT_EQ(std::string(item.child_value("recvbytes")), "1500");
  EXPECT_EQ(std::string(item.child_value("sendbytes")), "40");
  EXPECT_EQ(std::string(item.child_value("day")), "2024-05-08");

  root = Run(TXMLCommand::XmlGetUsageUngrouped, [&](TXMLWriter& w) { w.WriteCardinal("id", 0); });
  item = root.child("items").child("item");
  EXPECT_EQ(std::string(item.child_value("streamid")), std::to_string(Stream->ID));
  EXPECT_EQ(std::string(item.child_value("recvbytes")), "1500");
  EXPECT_TRUE(item.next_sibling("item").empty());
}

TEST_F(UsageCommandsTest, BoostRestoresInitialRateAndUsageTracksVolume) {
  {
    std::lock_guard lock(Rules);
    Stream->CountBytes(kDirReceive, static_cast<uint32_t>(12 * kMB));
  }
  Usage.FlushUsage();
  Eval.EvaluateQuotas(false);
  // 12 MB is over the threshold of 10, so the reduced rate applies. Equal receive and send rates
  // print as one number, different ones as a pair with a colon.
  EXPECT_EQ(Stream->RateValue.GetAsString(), "200000");

  pugi::xml_node root = Run(TXMLCommand::XmlGetQuotaUsage, [&](TXMLWriter& w) { w.WriteCardinal("id", RuleID); });
  pugi::xml_node item = root.child("items").child("item");
  EXPECT_EQ(std::string(item.child_value("recvbytes")), std::to_string(12 * kMB));
  EXPECT_DOUBLE_EQ(std::stod(item.child_value("usedvalue")), 1.2);

  TQuotaBoostItem boost;
  boost.Threshold = TVolumeThreshold(10, 10);
  boost.Comment = "more";
  Run(TXMLCommand::XmlAddQuotaBoost, [&](TXMLWriter& w) {
    w.WriteText("id", BoostID());
    TXMLNodeScope scope(w);
    w.OpenElement("item");
    boost.SaveToXML(w);
  });
  // No EvaluateQuotas call stands in between, so the add command has applied the boost itself. The
  // threshold is now 10 + 10, and 12 of 20 is the 60 percent checked next.
  EXPECT_EQ(Stream->RateValue.GetAsString(), "2000000");
  EXPECT_EQ(Stream->QuotaUsage, 60u);

  root = Run(TXMLCommand::XmlGetQuotaBoosts, [&](TXMLWriter& w) { w.WriteText("id", BoostID()); });
  item = root.child("items").child("item");
  EXPECT_EQ(std::string(item.child_value("comment")), "more");
  EXPECT_EQ(std::string(item.child_value("active")), "1");
  // The boost was sent without a time, so this one comes from the core's clock. The text is copied
  // because it is needed in the next Run, to name the boost to delete.
  const std::string effective = item.child_value("effective");
  EXPECT_EQ(effective, "2024-05-08T14:20:00");

  Run(TXMLCommand::XmlDelQuotaBoost, [&](TXMLWriter& w) {
    w.WriteText("id", BoostID());
    TXMLNodeScope scope(w);
    w.OpenElement("item");
    w.WriteText("effective", effective);
  });
  EXPECT_EQ(Stream->RateValue.GetAsString(), "200000");
  root = Run(TXMLCommand::XmlGetQuotaBoosts, [&](TXMLWriter& w) { w.WriteText("id", BoostID()); });
  EXPECT_TRUE(root.child("items").child("item").empty());

  Run(TXMLCommand::XmlGetQuotaBoosts, [&](TXMLWriter& w) { w.WriteText("id", "1;2"); }, false);
  EXPECT_EQ(Message(), "Invalid quota boost ID");
  Run(TXMLCommand::XmlAddQuotaBoost, [&](TXMLWriter& w) {
    // A well-formed pair whose rule does not exist, so the failure comes from the lookup and not
    // from parsing.
    w.WriteText("id", "999," + std::to_string(QuotaID));
    TXMLNodeScope scope(w);
    w.OpenElement("item");
    boost.SaveToXML(w);
  }, false);
  EXPECT_EQ(Message(), "Object for this action was not found");
}

TEST_F(UsageCommandsTest, DeletingTheQuotaOrAllRulesDropsTheBoostMap) {
  TQuotaBoostItem boost;
  boost.Threshold = TVolumeThreshold(5, 5);
  Boosts.AddBoost(QuotaBoostKey(RuleID, QuotaID), boost, Now);
  Run(TXMLCommand::XmlDelQuota, [&](TXMLWriter& w) { w.WriteCardinal("id", QuotaID); });
  {
    std::lock_guard lock(Boosts);
    EXPECT_EQ(Boosts.Count(), 0);
  }
  EXPECT_EQ(Rules.FindByID(RuleID).RateType, TRuleRateType::rtValue);

  auto q = std::make_unique<TCoreQuotaItem>(Settings);
  q->Name = "again";
  q->Threshold = TVolumeThreshold(1, 1);
  const uint32_t quota2 = Quotas.AddItem(std::move(q)).ID;
  // The rule went back to rtValue and does not use this quota. Only the rule ID in the key ties
  // the boost to it.
  Boosts.AddBoost(QuotaBoostKey(RuleID, quota2), boost, Now);
  Run(TXMLCommand::XmlDelAllRules, {});
  std::lock_guard lock(Boosts);
  EXPECT_EQ(Boosts.Count(), 0);
}

}  // namespace
}  // namespace qs
