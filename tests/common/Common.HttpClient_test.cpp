/*
 * Tests the pieces of a command exchange without a network: parsing a typed host, writing a
 * request as XML, packing the body, and judging the HTTP status and the answer. Requests go
 * through WriteCommandRequest into a string and are read back by a TCMDReader, so the checks see
 * what a receiver would. Names and values are parallel lists, and the type of each value, with a
 * leading "@" for dates, decides how it is written. Failures come as different exception types for
 * a bad HTTP status, a refused command, malformed XML and wrong use by the caller.
 */
#include "common/Common.HttpClient.h"

#include <gtest/gtest.h>

#include "common/Common.Bridges.h"
#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Lists.h"
#include "common/Common.Types.h"

namespace qs {
namespace {

TEST(CommandHostTest, AddressPortAndLocality) {
  struct Row {
    const char* Typed;
    const char* Address;
    const char* Name;
    uint16_t Port;
    bool Local;
  };
  // Address is always host and port together, with 8701 when none was typed; an IPv6 host gets
  // brackets there but not in Name. 99999 does not fit a 16-bit port, so "server:99999" stays
  // whole as the name. Local follows the name localhost in any letter case, not the loopback
  // addresses.
  const Row rows[] = {
      {"fe80::1", "[fe80::1]:8701", "fe80::1", 8701, false},
      {"::1", "[::1]:8701", "::1", 8701, false},
      {"[::1]", "[::1]:8701", "::1", 8701, false},
      {"[::1]:9000", "[::1]:9000", "::1", 9000, false},
      {"server", "server:8701", "server", 8701, false},
      {"server:9000", "server:9000", "server", 9000, false},
      {"10.0.0.1:8701", "10.0.0.1:8701", "10.0.0.1", 8701, false},
      {"10.0.0.1", "10.0.0.1:8701", "10.0.0.1", 8701, false},
      {"server:99999", "server:99999:8701", "server:99999", 8701, false},
      {"localhost", "localhost:8701", "localhost", 8701, true},
      {"LocalHost:8702", "LocalHost:8702", "LocalHost", 8702, true},
      {"127.0.0.1", "127.0.0.1:8701", "127.0.0.1", 8701, false},
  };
  for (const Row& row : rows) {
    const TCommandHost h = ParseCommandHost(row.Typed);
    EXPECT_EQ(h.Address, row.Address) << row.Typed;
    EXPECT_EQ(h.Name, row.Name) << row.Typed;
    EXPECT_EQ(h.Port, row.Port) << row.Typed;
    EXPECT_EQ(h.Local, row.Local) << row.Typed;
  }
}

class CommandRequestTest : public ::testing::Test {
 protected:
  // Writes a request and reads it back as the core would.
  pugi::xml_node Write(TXMLCommand Command, const std::vector<std::string>& Names,
                       const std::vector<TCommandValue>& Values) {
    TCMDWriter w(Doc);
    WriteCommandRequest(w, Command, Names, Values);
    // A pugi::xml_node is only a handle into a parsed document, so the reader is a member and
    // stays alive while a test uses the returned node.
    Reader = std::make_unique<TCMDReader>(Doc);
    Reader->Start();
    return Reader->RootNode;
  }
  std::string Doc;
  std::unique_ptr<TCMDReader> Reader;
};

TEST_F(CommandRequestTest, TypedValuesInOrderBeforeTheEnvelope) {
  const TDateTime day = EncodeDate(2024, 3, 7);
  const pugi::xml_node root =
      Write(TXMLCommand::XmlGetUsageGrouped, {"id", "limit", "@day", "day2", "big", "text", "lit"},
            {int32_t(5), true, day, day, int64_t(1) << 40, std::string("a<b"), "literal"});
  std::vector<std::string> names;
  for (pugi::xml_node c : root.children()) names.emplace_back(c.name());
  // The "@" is dropped from the element name, and command and status come after the arguments.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "limit", "day", "day2", "big", "text", "lit",
                                             "command", "status"}));
  EXPECT_STREQ(root.child("id").text().get(), "5");
  EXPECT_STREQ(root.child("limit").text().get(), "1");
  EXPECT_STREQ(root.child("day").text().get(), "2024-03-07");
  // Without the "@" the same value is a number.
  EXPECT_DOUBLE_EQ(root.child("day2").text().as_double(), day);
  // 2 to the power of 40 does not fit in 32 bits, so a narrowed value would show here.
  EXPECT_STREQ(root.child("big").text().get(), "1099511627776");
  EXPECT_STREQ(root.child("text").text().get(), "a<b");
  EXPECT_STREQ(root.child("lit").text().get(), "literal");  // a string, not a Boolean
  EXPECT_EQ(Reader->Command, TXMLCommand::XmlGetUsageGrouped);
  // A request carries a false status and an empty message, both of which have meaning in an
  // answer.
  EXPECT_FALSE(Reader->Status);
  EXPECT_EQ(Reader->Message, "");
}

TEST_F(CommandRequestTest, RecordsListsAndFragments) {
  TCommonBridgeItem bridge;
  bridge.ID = 3;
  bridge.Name = "lan-wan";
  bridge.SrcAdapterID = 1;
  bridge.DstAdapterID = 2;
  TManagedList<TCommonBridgeItem> list;
  auto copy = std::make_unique<TCommonBridgeItem>();
  // The list takes ownership of its items, so it gets a separate copy while bridge stays usable as
  // a value of its own.
  copy->Assign(bridge);
  list.Add(std::move(copy));

  // Records and lists are passed by reference wrapper through their base types, so they must live
  // until the call returns.
  const pugi::xml_node root = Write(
      TXMLCommand::XmlAddBridge, {"item", "items", "frag"},
      {std::cref<TRemotable>(bridge), std::cref<IXMLSaveLoad>(list),
       TXMLFragment{"<name>x</name><ratevalue><asstring>100:50</asstring></ratevalue>"}});
  EXPECT_STREQ(root.child("item").child("name").text().get(), "lan-wan");
  EXPECT_STREQ(root.child("item").child("dstadapterid").text().get(), "2");
  EXPECT_STREQ(root.child("items").first_child().child("name").text().get(), "lan-wan");
  // The fragment has become real child elements; escaped as text, it would have no ratevalue node
  // to find.
  EXPECT_STREQ(root.child("frag").child("ratevalue").child("asstring").text().get(), "100:50");

  // The reader of the core gets the record back.
  Reader->ResetToRoot();
  // Push and Pop enclose the move into the item element, so the reader is back at its earlier
  // position afterwards.
  Reader->Push();
  Reader->EnterElement("item");
  TCommonBridgeItem back;
  back.LoadFromXML(*Reader);
  Reader->Pop();
  EXPECT_EQ(back.Name, "lan-wan");
  EXPECT_EQ(back.SrcAdapterID, 1u);
}

TEST_F(CommandRequestTest, WriterIsResetBetweenRequests) {
  TCMDWriter w(Doc);
  WriteCommandRequest(w, TXMLCommand::XmlGetStreams, {"id"}, {int32_t(5)});
  // The same writer and string serve twice; the second document must replace the first, or the old
  // id element would still be found below.
  WriteCommandRequest(w, TXMLCommand::XmlGetRules, {}, {});
  TCMDReader r(Doc);
  r.Start();
  EXPECT_EQ(r.Command, TXMLCommand::XmlGetRules);
  EXPECT_FALSE(r.RootNode.child("id"));
}

TEST_F(CommandRequestTest, ProgrammingAndInputErrors) {
  TCMDWriter w(Doc);
  // Two names with one value: the lists must have equal length.
  EXPECT_THROW(WriteCommandRequest(w, TXMLCommand::XmlGetRules, {"a", "b"}, {int32_t(1)}),
               std::invalid_argument);
  // "@" asks for a date, so a string value under such a name is refused.
  EXPECT_THROW(WriteCommandRequest(w, TXMLCommand::XmlGetRules, {"@day"}, {std::string("x")}),
               std::invalid_argument);
  // The unclosed element would break the whole document, so the fragment is refused while writing.
  EXPECT_THROW(WriteCommandRequest(w, TXMLCommand::XmlAddRule, {"item"}, {TXMLFragment{"<a>"}}),
               EStreamError);
}

TEST(CommandBodyTest, GzipExceptLocalAndAnswersByTheirEncoding) {
  const std::string doc = "<root><command>XmlGetRules</command></root>";
  // The second argument marks a local host, whose body is sent as plain text.
  EXPECT_EQ(EncodeCommandBody(doc, true), doc);
  const std::string packed = EncodeCommandBody(doc, false);
  EXPECT_NE(packed, doc);
  std::string plain;
  GzipUnpack(packed, plain);
  EXPECT_EQ(plain, doc);
  // The encoding name is matched without regard to letter case, and an empty one below means the
  // body is plain.
  EXPECT_EQ(DecodeCommandAnswer(packed, "GZIP"), doc);
  EXPECT_EQ(DecodeCommandAnswer(doc, ""), doc);
  EXPECT_THROW(DecodeCommandAnswer("not packed", "gzip"), EZLibError);
}

TEST(CommandAnswerTest, StatusesAndAnswerValues) {
  EXPECT_NO_THROW(CheckCommandStatus(200));
  try {
    CheckCommandStatus(403);
    FAIL() << "403 passed";
  } catch (const ECommandHttpError& e) {
    // 403 has its own text for a failed login; the exception still carries the code.
    EXPECT_STREQ(e.what(), kLoginFailed);
    EXPECT_EQ(e.StatusCode, 403);
  }
  try {
    CheckCommandStatus(500);
    FAIL() << "500 passed";
  } catch (const ECommandHttpError& e) {
    EXPECT_EQ(e.StatusCode, 500);
  }

  std::string answer;
  {
    TCMDWriter w(answer);
    w.Command = TXMLCommand::XmlInvalidCommand;
    // The exchange itself succeeded, but a false status makes ReadCommandAnswer throw the answer's
    // own message as ESoftException.
    w.Status = false;
    w.Message = "Unimplemented command";
    w.Finish();
  }
  TCMDReader r(answer);
  try {
    ReadCommandAnswer(r);
    FAIL() << "status 0 passed";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Unimplemented command");
  }
  const std::string notXml = "<html>oops";
  TCMDReader bad(notXml);
  // An answer that is not well-formed XML is a stream error, kept apart from a command the other
  // side refused.
  EXPECT_THROW(ReadCommandAnswer(bad), EStreamError);
}

}  // namespace
}  // namespace qs
