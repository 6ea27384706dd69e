#pragma once
// Weekly schedules ("Schedules"): the manager, a schedule's editor and its grid of 7 days by 24
// hours. In the grid a press on a cell and a drag set every cell of the rectangle between the
// two to the opposite of the first cell; the arrow keys move the cursor cell and Space flips
// it. A rule that uses a schedule is on in the schedule's active hours (its validity dates
// belong to the rule and are set in the rule editor). Whether a schedule is on right now is the
// core's to work out; the console sends its own reading of the grid for the current hour, which
// the core's next evaluation confirms.

#include <QWidget>

#include "common/Common.Schedules.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"
#include "console/ui/GUI.Manager.h"

class QCheckBox;
class QLineEdit;

namespace qs {

class TScheduleGrid : public QWidget {
  Q_OBJECT
 public:
  explicit TScheduleGrid(QWidget* Parent);

  bool Hour(int Day, int Hour) const { return FDays[size_t(Day)][size_t(Hour)]; }  // Day 0 = Monday
  void SetHour(int Day, int Hour, bool On);
  void Load(const TCommonScheduleItem& Schedule);
  void Save(TCommonScheduleItem& Schedule) const;
  int ActiveHours() const;

  // The cell's rectangle, for tests that drag with the mouse.
  QRect CellRect(int Day, int Hour) const;
  QSize sizeHint() const override;

 signals:
  void Changed();

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  bool CellAt(const QPoint& At, int& Day, int& Hour) const;
  void ApplyDrag(int Day, int Hour);
  int LabelWidth() const;

  using TDays = std::array<std::array<bool, 24>, 7>;
  TDays FDays{};
  TDays FBeforeDrag{};
  bool FDragging = false;
  bool FDragValue = false;
  int FAnchorDay = 0, FAnchorHour = 0;
  int FCursorDay = 0, FCursorHour = 0;
};

class TfmSchedules : public TfmListManager<TManagedList<TCommonScheduleItem>> {
  Q_OBJECT
 public:
  TfmSchedules(TCtrl& Ctrl, QWidget* Parent);

 protected:
  TXMLCommand GetCommand() const override { return TXMLCommand::XmlGetSchedules; }
  TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelSchedule; }
  QStringList RowOf(const TCommonScheduleItem& Item) const override;
  bool RunEditor(uint32_t ID) override;
};

class TfmScheduleEdit : public TGUIDialog {
  Q_OBJECT
 public:
  TfmScheduleEdit(TCtrl& Ctrl, const TCommonScheduleItem& Schedule, QWidget* Parent);

  QLineEdit* edName;
  TScheduleGrid* grSchedule;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  TCtrl& FCtrl;
  std::shared_ptr<TCommonScheduleItem> FSchedule;
};

}  // namespace qs
