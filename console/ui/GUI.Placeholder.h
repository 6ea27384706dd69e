#pragma once
// Stands in for the windows that this console does not have yet (the managers, the settings,
// the event log, the live monitor): a dialog with the window's title that says so.

#include <QString>

class QWidget;

namespace qs {

// Shows the dialog modally; returns when it is closed.
void ShowPlaceholder(QWidget* Parent, const QString& Title);

}  // namespace qs
