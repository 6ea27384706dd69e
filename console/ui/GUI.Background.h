#pragma once
// Queries of a window that keeps working while they run (the event log, the live usage
// monitor): one at a time, on a worker thread with a command client of its own, the result
// handed to the GUI thread.
//
// Start runs Work on the worker; Done then runs on the GUI thread with the error text (empty
// when Work ended normally). A query started while another runs is refused. The object may go
// while a query runs (its window closed on a slow core): Done is then never called, and the
// thread is handed to TCtrl, which joins it once it ends.
//
// Work owns what it touches (capture by value or std::shared_ptr); Done may use the window.

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "console/GUI.Ctrl.h"

namespace qs {

class TGUIBackground {
 public:
  using TWork = std::function<void(TGUIHttpClient& Client)>;
  using TDone = std::function<void(const QString& Error)>;

  // Owner: the QObject on whose thread Done runs (the window).
  TGUIBackground(TCtrl& Ctrl, QObject* Owner);
  ~TGUIBackground();
  TGUIBackground(const TGUIBackground&) = delete;
  TGUIBackground& operator=(const TGUIBackground&) = delete;

  // False (and nothing starts) while a query runs.
  bool Start(TWork Work, TDone Done);
  bool Running() const { return FRunning; }

 private:
  struct TShared {
    std::mutex Lock;
    QObject* Owner = nullptr;  // null once the object is gone; guarded by Lock
  };
  TCtrl& FCtrl;
  std::shared_ptr<TShared> FShared;
  std::thread FThread;
  std::shared_ptr<std::atomic<bool>> FDone;
  bool FRunning = false;  // GUI thread only
};

}  // namespace qs
