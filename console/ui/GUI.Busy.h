#pragma once
// Exchanges with the core off the GUI thread, so that a slow core never freezes a window.
//
// TGUIBusy::Run hands Work a command client of its own (the host and password of the console's
// client) on a worker thread and keeps the GUI thread's events going until Work ends; the
// user's input to the console's windows waits meanwhile. After a short delay a modal box
// ("Waiting for the core...") offers Cancel. A cancelled Work runs on to its end unseen, its
// results dropped, and its thread is joined later by TCtrl (AdoptWorker). So Work must own what
// it reads and writes: capture records by std::shared_ptr, never by reference to the caller's
// stack.
//
// Fetch is the common case: list commands (XmlGetGroups, XmlGetRules, ...) run in the
// background and their answers are loaded into Ctrl's copies on the GUI thread.

#include <QString>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "console/GUI.Ctrl.h"

class QWidget;

namespace qs {

class TGUIBusy {
 public:
  using TWork = std::function<void(TGUIHttpClient& Client)>;

  // True when Work ended; false when the user cancelled. An exception of Work is raised again
  // here, on the GUI thread.
  static bool Run(QWidget* Parent, TCtrl& Ctrl, const QString& Text, TWork Work);

  // Runs the list commands one after another in the background, then loads each answer into
  // Ctrl (TCtrl::LoadAnswer). False when cancelled (nothing is loaded then).
  static bool Fetch(QWidget* Parent, TCtrl& Ctrl, std::initializer_list<TXMLCommand> Commands);

  // One command whose answer is not needed; raises the core's message when it refuses.
  // Values may refer to records only through Keep, which the worker holds until it ends.
  static bool Send(QWidget* Parent, TCtrl& Ctrl, TXMLCommand Command, const std::string& Name,
                   std::shared_ptr<const TRemotable> Keep);

  // Runs in progress; the main window's automatic refresh waits while one is.
  static int RunningCount();

  // Milliseconds before the waiting box shows.
  static constexpr int kShowAfterMs = 400;
};

// Raised by the managers' editors when the user gave up waiting for the core.
inline constexpr const char* kWaitCancelled =
    "The core has not answered yet; whether the change was stored shows when the list is read again";

}  // namespace qs
