#pragma once
// Records for the console's command client tests: one of every list the core keeps, added
// through TCtrl, so a test can check that every refresh loads what the core holds.

#include "console/GUI.Ctrl.h"

namespace qs::consoletest {

inline TCommandValue Item(const TRemotable& R) { return std::cref(R); }

// Adds the group "Office", the quota "Daily" (2048 B/s, 100 MB), the schedule "Nights", the
// mapping "Proxy", the notification "Mail me" and the web file "logo.png".
inline void AddOneOfEveryList(TCtrl& Ctrl) {
  TGUIGroupItem group;
  group.Name = "Office";
  Ctrl.Execute(TXMLCommand::XmlAddGroup, {"item"}, {Item(group)});
  TGUIQuotaItem quota(Ctrl.Settings);
  quota.Name = "Daily";
  quota.InitialRate.SetAsString("2048");
  quota.Threshold = TVolumeThreshold(100, 100);
  Ctrl.Execute(TXMLCommand::XmlAddQuota, {"item"}, {Item(quota)});
  TCommonScheduleItem schedule;
  schedule.Name = "Nights";
  Ctrl.Execute(TXMLCommand::XmlAddSchedule, {"item"}, {Item(schedule)});
  TCommonMappingItem mapping;
  mapping.Name = "Proxy";
  Ctrl.Execute(TXMLCommand::XmlAddMapping, {"item"}, {Item(mapping)});
  TCommonNotificationItem note;
  note.Name = "Mail me";
  note.Subject = "Rate changed";
  note.BodyText = "Your rate changed.";
  Ctrl.Execute(TXMLCommand::XmlAddNotification, {"item"}, {Item(note)});
  TCommonWebFileItem file;
  file.Name = "logo.png";
  file.Bytes = {0x89, 'P', 'N', 'G'};
  Ctrl.Execute(TXMLCommand::XmlAddWebFile, {"item"}, {Item(file)});
}

}  // namespace qs::consoletest
