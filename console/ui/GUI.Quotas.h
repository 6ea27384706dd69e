#pragma once
// Quotas and quota boosts: the manager ("Quotas"), a quota's editor, and the boosts of one rule
// under one quota ("Quota Boosts": the megabytes granted on top of the threshold for the
// current period, added with a comment and removed again; the core keeps no other change of a
// boost).

#include "common/Common.QuotaBoosts.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"
#include "console/ui/GUI.Manager.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;

namespace qs {

class TfmQuotas : public TfmListManager<TGUIQuotaList> {
  Q_OBJECT
 public:
  TfmQuotas(TCtrl& Ctrl, QWidget* Parent);
  // Opens the boosts of the selected quota.
  void Boosts();

  QPushButton* btBoosts;

 protected:
  TXMLCommand GetCommand() const override { return TXMLCommand::XmlGetQuotas; }
  std::vector<TXMLCommand> ExtraFetch() const override { return {TXMLCommand::XmlGetRules}; }
  TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelQuota; }
  QStringList RowOf(const TGUIQuotaItem& Item) const override;
  bool RunEditor(uint32_t ID) override;
};

class TfmQuotaEdit : public TGUIDialog {
  Q_OBJECT
 public:
  TfmQuotaEdit(TCtrl& Ctrl, const TCommonQuotaItem& Quota, QWidget* Parent);

  static const QStringList& PeriodCaptions();

  QLineEdit* edName;
  QLineEdit* edInitialRate;
  QLineEdit* edReducedRate;
  QCheckBox* cbSmoothDrop;
  QSpinBox* edRecvMB;
  QSpinBox* edSendMB;
  QComboBox* cbPeriod;
  QSpinBox* edHours;
  QSpinBox* edMinutes;
  QComboBox* cbWeekBegins;
  QSpinBox* edMonthBegins;
  QComboBox* cbCountMethod;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  void PeriodChanged();

  TCtrl& FCtrl;
  std::shared_ptr<TGUIQuotaItem> FQuota;
};

class TfmQuotaBoosts : public QDialog {
  Q_OBJECT
 public:
  TfmQuotaBoosts(TCtrl& Ctrl, uint32_t QuotaID, QWidget* Parent);

  // Reads the boosts of the chosen rule.
  void Reload();
  // Adds a boost of the megabytes with the comment, effective now; the core's refusal is shown.
  bool AddBoost(int RecvMB, int SendMB, const QString& Comment);
  // Removes the selected boost.
  void RemoveBoost();
  const TQuotaBoostList& Boosts() const { return FBoosts; }

  QComboBox* cbRule;
  QTreeWidget* lvBoosts;
  QPushButton* btAdd;
  QPushButton* btRemove;
  QPushButton* btClose;

 private:
  std::string Key() const;

  TCtrl& FCtrl;
  uint32_t FQuotaID;
  TQuotaBoostList FBoosts;
};

class TfmQuotaBoostAdd : public TGUIDialog {
  Q_OBJECT
 public:
  explicit TfmQuotaBoostAdd(QWidget* Parent);

  QSpinBox* edRecvMB;
  QSpinBox* edSendMB;
  QLineEdit* edComment;

 protected:
  void Validate() override;
};

}  // namespace qs
