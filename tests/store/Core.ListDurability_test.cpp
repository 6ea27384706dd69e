// A child process changes lists in a loop and reports each committed change through a pipe;
// the parent kills it with SIGKILL at an arbitrary point and checks that the file holds every
// reported change (and at most the one change that was committed but not yet reported).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "core/store/Core.Groups.h"
#include "core/store/Core.Notifications.h"
#include "tests/store/ListTestUtil.h"

namespace qs {
namespace {

using test::TListDB;

// The state the loop builds: notification name -> subject, and group name -> entry count.
struct TModel {
  std::map<std::string, std::string> Notifications;
  std::map<std::string, int> Groups;
  bool operator==(const TModel&) const = default;
};

// Step I of the loop, applied to the model. The child runs the same steps on the lists.
void ApplyStep(TModel& m, int I) {
  const std::string name = "n" + std::to_string(I);
  if (I % 5 == 4) {
    m.Notifications.erase("n" + std::to_string(I - 2));
    m.Groups.erase("g" + std::to_string(I - 3));
  } else if (I % 3 == 2) {
    auto it = m.Notifications.find("n" + std::to_string(I - 1));
    if (it != m.Notifications.end()) it->second = "u" + std::to_string(I);
  } else {
    m.Notifications[name] = "s" + std::to_string(I);
    m.Groups["g" + std::to_string(I)] = 1 + I % 3;
  }
}

template <typename L>
auto* FindByName(L& List, const std::string& Name) {
  for (auto& item : List)
    if (item.Name == Name) return &item;
  return static_cast<typename L::TItem*>(nullptr);
}

[[noreturn]] void RunChild(const std::string& Dir, int ReportFd) {
  try {
    TCoreDB db(Dir);
    TCoreNotificationList notifications(&db);
    TCoreGroupList groups(&db);
    for (int i = 0;; ++i) {
      if (i % 5 == 4) {
        TSQLiteLock dbLock(db);
        std::lock_guard l1(groups);
        std::lock_guard l2(notifications);
        if (auto* n = FindByName(notifications, "n" + std::to_string(i - 2))) notifications.DeleteByID(n->ID);
        if (auto* g = FindByName(groups, "g" + std::to_string(i - 3))) groups.DeleteByID(g->ID);
      } else if (i % 3 == 2) {
        if (auto* n = FindByName(notifications, "n" + std::to_string(i - 1))) {
          TCoreNotificationItem edited;
          edited.Assign(*n);
          edited.Subject = "u" + std::to_string(i);
          notifications.UpdateItem(edited);
        }
      } else {
        auto n = std::make_unique<TCoreNotificationItem>();
        n->Name = "n" + std::to_string(i);
        n->Subject = "s" + std::to_string(i);
        n->BodyText = std::string(200, 'x');
        notifications.AddItem(std::move(n));
        auto g = std::make_unique<TCoreGroupItem>();
        g->Name = "g" + std::to_string(i);
        for (int e = 0; e < 1 + i % 3; ++e) {
          auto entry = std::make_unique<TGroupAddrItem>();
          entry->AddrType = TRuleAddrType::atSingleIPv4;
          entry->SetAsString("10.1.0." + std::to_string(e + 1));
          g->Items.Add(std::move(entry));
        }
        groups.AddItem(std::move(g));
      }
      // Step i is complete (an add stores two records, one after the other).
      if (write(ReportFd, &i, sizeof i) != sizeof i) _exit(3);
    }
  } catch (...) {
    _exit(2);
  }
}

TModel ReadBack(TCoreDB& DB) {
  TCoreNotificationList notifications(&DB);
  TCoreGroupList groups(&DB);
  TSQLiteLock dbLock(DB);
  notifications.LoadFromDB();
  groups.LoadFromDB();
  TModel m;
  for (const auto& n : notifications) m.Notifications[n.Name] = n.Subject;
  for (const auto& g : groups) m.Groups[g.Name] = g.Items.Count();
  return m;
}

TEST(ListDurability, CommittedChangesSurviveSIGKILL) {
  TListDB files;  // creates the schema
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    files.Close();  // the child's file is recovered by the next open alone
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunChild(files.Dir(), fds[1]);
    }
    close(fds[1]);
    // Later rounds run longer, so the kill lands at different points of a step.
    const int target = 60 + 45 * round;
    int last = -1, step = 0;
    while (last < target && read(fds[0], &step, sizeof step) == sizeof step) last = step;
    ASSERT_EQ(last, target) << "the child stopped early";
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    while (read(fds[0], &step, sizeof step) == sizeof step) last = step;
    close(fds[0]);

    files.Reopen();
    EXPECT_EQ(files.Value("PRAGMA integrity_check"), "ok");
    TModel reported;
    for (int i = 0; i <= last; ++i) ApplyStep(reported, i);
    TModel oneMore = reported;
    ApplyStep(oneMore, last + 1);
    // A step that adds may have stored its notification and not yet its group.
    TModel halfAdd = reported;
    if ((last + 1) % 5 != 4 && (last + 1) % 3 != 2) halfAdd.Notifications = oneMore.Notifications;
    const TModel found = ReadBack(files.DB());
    EXPECT_TRUE(found == reported || found == oneMore || found == halfAdd)
        << "found " << found.Notifications.size() << " notifications and " << found.Groups.size()
        << " groups after step " << last;
    if (round < 2) {
      // Every round starts from empty tables; the child counts from step 0 again.
      TSQLiteLock dbLock(files.DB());
      files.DB().ExecSQL("DELETE FROM NOTIFICATION; DELETE FROM ADDR_GROUP;");
    }
  }
}

}  // namespace
}  // namespace qs
