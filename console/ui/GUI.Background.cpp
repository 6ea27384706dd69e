#include "console/ui/GUI.Background.h"

#include <QMetaObject>

namespace qs {

TGUIBackground::TGUIBackground(TCtrl& Ctrl, QObject* Owner) : FCtrl(Ctrl), FShared(std::make_shared<TShared>()) {
  FShared->Owner = Owner;
}

TGUIBackground::~TGUIBackground() {
  {
    std::lock_guard lock(FShared->Lock);
    FShared->Owner = nullptr;
  }
  if (!FThread.joinable()) return;
  if (FDone && FDone->load()) FThread.join();
  else FCtrl.AdoptWorker(std::move(FThread), FDone);
}

bool TGUIBackground::Start(TWork Work, TDone Done) {
  if (FRunning) return false;
  if (FThread.joinable()) FThread.join();  // the last one has reported, so it has ended or is about to
  FRunning = true;
  FDone = std::make_shared<std::atomic<bool>>(false);
  FThread = std::thread([this, shared = FShared, done = FDone, work = std::move(Work), report = std::move(Done),
                         host = FCtrl.Client.Host, password = FCtrl.Client.Password] {
    QString error;
    try {
      TGUIHttpClient client;
      client.Host = host;
      client.Password = password;
      work(client);
    } catch (const std::exception& e) {
      error = QString::fromStdString(e.what());
      if (error.isEmpty()) error = "Unknown error";
    }
    {
      std::lock_guard lock(shared->Lock);
      // `this` is alive while Owner is set: the destructor clears it first.
      if (shared->Owner)
        QMetaObject::invokeMethod(
            shared->Owner,
            [this, shared, report, error] {
              {
                std::lock_guard inner(shared->Lock);
                if (!shared->Owner) return;
              }
              FRunning = false;
              report(error);
            },
            Qt::QueuedConnection);
    }
    *done = true;
  });
  return true;
}

}  // namespace qs
