#pragma once
// A rule's link to another object of the core (a schedule or a mapping): a check box, the list
// of the objects' names and a button for the settings that go with the link.

#include <QGroupBox>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace qs {

class TfmLinked : public QGroupBox {
  Q_OBJECT
 public:
  // Name is what a missing choice is called ("Schedule"); Items the objects as (name, ID).
  TfmLinked(const QString& Name, const QString& CheckCaption, const QString& ButtonCaption,
            const std::vector<std::pair<QString, uint32_t>>& Items, QWidget* Parent);

  void Load(bool Ticked, uint32_t ID);
  bool Ticked() const;
  // The chosen object's ID, 0 when none.
  uint32_t ChosenID() const;
  // A ticked frame needs a chosen object.
  void Validate() const;

  QCheckBox* cbEnabled;
  QComboBox* cbObject;
  QPushButton* btSettings;

 private:
  QString FName;
};

}  // namespace qs
