#include "console/ui/GUI.Schedules.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "common/Common.DateUtil.h"

namespace qs {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
const char* const kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr int kCell = 22;
constexpr int kHeader = 20;
}  // namespace

// ---- TScheduleGrid -----------------------------------------------------------------------------

TScheduleGrid::TScheduleGrid(QWidget* Parent) : QWidget(Parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(false);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName("Active hours");
}

int TScheduleGrid::LabelWidth() const { return fontMetrics().horizontalAdvance("Wed") + 12; }

QSize TScheduleGrid::sizeHint() const { return {LabelWidth() + 24 * kCell + 1, kHeader + 7 * kCell + 1}; }

QRect TScheduleGrid::CellRect(int Day, int Hour) const {
  return {LabelWidth() + Hour * kCell, kHeader + Day * kCell, kCell, kCell};
}

bool TScheduleGrid::CellAt(const QPoint& At, int& Day, int& Hour) const {
  const int x = At.x() - LabelWidth(), y = At.y() - kHeader;
  if (x < 0 || y < 0) return false;
  Day = y / kCell;
  Hour = x / kCell;
  return Day < 7 && Hour < 24;
}

void TScheduleGrid::SetHour(int Day, int Hour, bool On) {
  FDays[size_t(Day)][size_t(Hour)] = On;
  update();
}

void TScheduleGrid::Load(const TCommonScheduleItem& Schedule) {
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) FDays[size_t(d)][size_t(h)] = Schedule.HourActive(d + 1, h);
  update();
}

void TScheduleGrid::Save(TCommonScheduleItem& Schedule) const {
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) Schedule.Day(d + 1)[size_t(h)] = FDays[size_t(d)][size_t(h)];
}

int TScheduleGrid::ActiveHours() const {
  int n = 0;
  for (const auto& day : FDays)
    for (bool on : day) n += on;
  return n;
}

void TScheduleGrid::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  p.fillRect(rect(), pal.window());
  p.setPen(pal.color(QPalette::WindowText));
  for (int h = 0; h < 24; h += 2)
    p.drawText(QRect(LabelWidth() + h * kCell, 0, 2 * kCell, kHeader), Qt::AlignLeft | Qt::AlignVCenter,
               QString::number(h));
  for (int d = 0; d < 7; ++d)
    p.drawText(QRect(0, kHeader + d * kCell, LabelWidth() - 4, kCell), Qt::AlignRight | Qt::AlignVCenter, kDayNames[d]);
  const QColor on = pal.color(QPalette::Highlight), off = pal.color(QPalette::Base);
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) {
      const QRect r = CellRect(d, h);
      p.fillRect(r, FDays[size_t(d)][size_t(h)] ? on : off);
      p.setPen(pal.color(QPalette::Mid));
      p.drawRect(r);
    }
  if (hasFocus()) {
    QPen pen(pal.color(QPalette::Text), 2);
    p.setPen(pen);
    p.drawRect(CellRect(FCursorDay, FCursorHour).adjusted(1, 1, -1, -1));
  }
}

void TScheduleGrid::ApplyDrag(int Day, int Hour) {
  FDays = FBeforeDrag;
  for (int d = std::min(Day, FAnchorDay); d <= std::max(Day, FAnchorDay); ++d)
    for (int h = std::min(Hour, FAnchorHour); h <= std::max(Hour, FAnchorHour); ++h) FDays[size_t(d)][size_t(h)] = FDragValue;
  FCursorDay = Day;
  FCursorHour = Hour;
  update();
  emit Changed();
}

void TScheduleGrid::mousePressEvent(QMouseEvent* Event) {
  int d, h;
  if (Event->button() != Qt::LeftButton || !CellAt(Event->position().toPoint(), d, h)) return;
  setFocus(Qt::MouseFocusReason);
  FDragging = true;
  FBeforeDrag = FDays;
  FDragValue = !FDays[size_t(d)][size_t(h)];
  FAnchorDay = d;
  FAnchorHour = h;
  ApplyDrag(d, h);
}

void TScheduleGrid::mouseMoveEvent(QMouseEvent* Event) {
  if (!FDragging) return;
  const QPoint at = Event->position().toPoint();
  const int x = std::clamp(at.x(), LabelWidth(), LabelWidth() + 24 * kCell - 1);
  const int y = std::clamp(at.y(), kHeader, kHeader + 7 * kCell - 1);
  int d, h;
  if (CellAt({x, y}, d, h)) ApplyDrag(d, h);
}

void TScheduleGrid::mouseReleaseEvent(QMouseEvent*) { FDragging = false; }

void TScheduleGrid::keyPressEvent(QKeyEvent* Event) {
  switch (Event->key()) {
    case Qt::Key_Left: FCursorHour = std::max(0, FCursorHour - 1); break;
    case Qt::Key_Right: FCursorHour = std::min(23, FCursorHour + 1); break;
    case Qt::Key_Up: FCursorDay = std::max(0, FCursorDay - 1); break;
    case Qt::Key_Down: FCursorDay = std::min(6, FCursorDay + 1); break;
    case Qt::Key_Space:
      FDays[size_t(FCursorDay)][size_t(FCursorHour)] = !FDays[size_t(FCursorDay)][size_t(FCursorHour)];
      emit Changed();
      break;
    default: QWidget::keyPressEvent(Event); return;
  }
  update();
}

// ---- TfmSchedules ------------------------------------------------------------------------------

TfmSchedules::TfmSchedules(TCtrl& Ctrl, QWidget* Parent)
    : TfmListManager(Ctrl, Ctrl.Schedules, "Schedules", "fmSchedules", {"Schedule Name", "On Now", "Hours per Week"},
                     Parent) {
  const bool full = !Ctrl.IsLimitedSession();
  SetAllowed(full, full, full);
  Reload();
}

QStringList TfmSchedules::RowOf(const TCommonScheduleItem& Item) const {
  int hours = 0;
  for (int d = 1; d <= 7; ++d) hours += int(Item.Day(d).count());
  return {Q(Item.Name), Item.Active ? "Yes" : "No", QString::number(hours)};  // Active: the core's reading of now
}

bool TfmSchedules::RunEditor(uint32_t ID) {
  TCommonScheduleItem start;
  if (const TCommonScheduleItem* s = FindIn(FCtrl.Schedules, ID)) start.Assign(*s);
  TfmScheduleEdit editor(FCtrl, start, this);
  return editor.exec() == QDialog::Accepted;
}

// ---- TfmScheduleEdit ---------------------------------------------------------------------------

TfmScheduleEdit::TfmScheduleEdit(TCtrl& Ctrl, const TCommonScheduleItem& Schedule, QWidget* Parent)
    : TGUIDialog(Parent), FCtrl(Ctrl), FSchedule(std::make_shared<TCommonScheduleItem>()) {
  FSchedule->Assign(Schedule);
  setObjectName("fmScheduleEdit");
  setWindowTitle(Schedule.ID ? "Edit Schedule" : "Add Schedule");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edName = new QLineEdit(Q(Schedule.Name), this);
  edName->setObjectName("edName");
  form->addRow("Schedule &Name", edName);
  layout->addLayout(form);
  auto* label = new QLabel("Active &hours (drag to set or clear; arrow keys and Space)", this);
  layout->addWidget(label);
  grSchedule = new TScheduleGrid(this);
  grSchedule->setObjectName("grSchedule");
  grSchedule->Load(Schedule);
  label->setBuddy(grSchedule);
  layout->addWidget(grSchedule, 0, Qt::AlignHCenter);
  auto* count = new QLabel(this);
  count->setObjectName("lbCount");
  const auto show = [this, count] { count->setText(QString("%1 of 168 hours active").arg(grSchedule->ActiveHours())); };
  connect(grSchedule, &TScheduleGrid::Changed, this, show);
  show();
  layout->addWidget(count);
  AddButtons(layout);
}

void TfmScheduleEdit::Validate() {
  if (edName->text().trimmed().isEmpty()) throw EValueNeeded("Schedule Name", edName);
}

void TfmScheduleEdit::Commit() {
  FSchedule->Name = edName->text().trimmed().toStdString();
  grSchedule->Save(*FSchedule);
  // The grid's cell for now, until the core's evaluation says so itself.
  int y, mo, d, h, mi, sec, ms;
  DecodeDateTime(Now(), y, mo, d, h, mi, sec, ms);
  FSchedule->Active = FSchedule->HourActive(DayOfTheWeek(Now()), h);
  StoreRecord(this, FCtrl, FSchedule->ID ? TXMLCommand::XmlEditSchedule : TXMLCommand::XmlAddSchedule, FSchedule);
}

}  // namespace qs
