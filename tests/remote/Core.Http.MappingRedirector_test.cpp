// The mapping list with its redirect servers: every mapping that enters the list gets a server on
// a port of its own, which answers GET with 302 to the mapping's current address and refuses
// other methods; the server goes with its mapping.
#include "core/remote/Core.Http.MappingRedirector.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "core/store/Core.MappingList.h"
#include "tests/store/ListTestUtil.h"

namespace qs {
namespace {

// Each test gets a fresh database and a list on top of it, with a factory that gives every added
// mapping a real server on the loopback address.
class MappingRedirector : public ::testing::Test {
 protected:
  void SetUp() override {
    List = std::make_unique<TCoreMappingList>(&DB.DB());
    // The factory has to be in place before the first Add, because a mapping gets its server while
    // it enters the list.
    List->CreateRedirector = [](TCoreMappingItem& Item) -> std::unique_ptr<ICoreMappingRedirector> {
      return std::make_unique<TCoreHttpMappingRedirector>(Item);
    };
  }
  // Ownership moves into the list, so the returned reference lasts only until the mapping is
  // deleted or the list is reloaded.
  TCoreMappingItem& Add(const std::string& Name, TMappingType Type, uint16_t LocalPort, const std::string& URL) {
    auto m = std::make_unique<TCoreMappingItem>();
    m->Name = Name;
    m->MappingType = Type;
    m->LocalPort = LocalPort;
    m->SetRedirectURL(URL);
    return List->AddItem(std::move(m));
  }
  // httplib does not follow redirects unless told to, so the caller sees the 302 itself. A failed
  // connection gives a Result that tests as false, which is how a vanished server is recognised.
  static httplib::Result Get(uint16_t Port, const std::string& Path = "/any/page?x=1") {
    httplib::Client c("127.0.0.1", Port);
    c.set_connection_timeout(5);
    return c.Get(Path);
  }

  // DB stands before List so that it is destroyed after it, since the list holds a pointer to the
  // database.
  test::TListDB DB;
  std::unique_ptr<TCoreMappingList> List;
};

TEST_F(MappingRedirector, GetIsRedirectedToTheCurrentAddressAndOtherMethodsAreRefused) {
  TCoreMappingItem& m = Add("portal", TMappingType::mtRedirectURL, 0, "http://portal.example/welcome");
  const uint16_t port = m.RedirectPort();
  ASSERT_NE(port, 0);
  auto r = Get(port);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "http://portal.example/welcome");

  // An edit through the list reaches the next answer.
  std::unique_ptr<TCoreMappingItem> edited = std::make_unique<TCoreMappingItem>();
  // The edit is made on a detached copy, so the list's own item can change only through
  // UpdateItem.
  edited->Assign(m);
  edited->SetRedirectURL("http://portal.example/other");
  List->UpdateItem(*edited);
  r = Get(port);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Location"), "http://portal.example/other");
  EXPECT_EQ(m.RedirectPort(), port) << "an edit keeps the server";

  httplib::Client c("127.0.0.1", port);
  auto post = c.Post("/", "a=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(MappingRedirector, EachMappingHasItsOwnServerWhichGoesWithIt) {
  TCoreMappingItem& a = Add("a", TMappingType::mtRedirectURL, 0, "http://a.example/");
  TCoreMappingItem& b = Add("b", TMappingType::mtLocalPort, 3128, "");
  const uint16_t portA = a.RedirectPort(), portB = b.RedirectPort();
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);
  EXPECT_NE(portA, portB);
  EXPECT_TRUE(List->HasMappings());
  EXPECT_EQ(List->TargetPort(a.ID), portA) << "a URL mapping sends its frames to its server";
  EXPECT_EQ(List->TargetPort(b.ID), 3128) << "a port mapping to its local port";
  EXPECT_FALSE(List->TargetPort(999).has_value());

  // The ID is copied first because the reference a dangles once DeleteByID has run.
  const uint32_t idA = a.ID;
  {
    // The database lock is taken before the list lock, here and in the blocks below; taking them
    // in differing orders could deadlock. The block ends before the next request is sent, so no
    // lock is held while a server answers.
    TSQLiteLock lock(DB.DB());
    std::lock_guard listLock(*List);
    List->DeleteByID(idA);
  }
  EXPECT_FALSE(Get(portA)) << "the server went with its mapping";
  ASSERT_TRUE(Get(portB));

  // A reload makes the servers anew.
  {
    TSQLiteLock lock(DB.DB());
    std::lock_guard listLock(*List);
    List->LoadFromDB();
  }
  // A count of one shows that the deletion reached the database too. The item is fetched anew
  // because references from before the reload are no longer valid.
  ASSERT_EQ(List->Count(), 1);
  auto r = Get(List->Items(0).RedirectPort());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  {
    TSQLiteLock lock(DB.DB());
    std::lock_guard listLock(*List);
    List->DeleteByID(List->Items(0).ID);
  }
  EXPECT_FALSE(List->HasMappings());
}

TEST_F(MappingRedirector, WithoutAFactoryAMappingHasNoServer) {
  List->CreateRedirector = nullptr;
  TCoreMappingItem& m = Add("plain", TMappingType::mtRedirectURL, 0, "http://x.example/");
  // Port 0 stands for having no server. TargetPort then gives 0 as well and not an empty optional,
  // since the mapping itself is known.
  EXPECT_EQ(m.RedirectPort(), 0);
  EXPECT_EQ(List->TargetPort(m.ID), 0);
}

}  // namespace
}  // namespace qs
