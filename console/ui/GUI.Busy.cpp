#include "console/ui/GUI.Busy.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qs {

namespace {

int gRunning = 0;  // GUI thread only

// Holds back the user's input to every window but the waiting box while a run is going.
class TInputHold : public QObject {
 public:
  explicit TInputHold(QWidget* Allowed) : FAllowed(Allowed) { qApp->installEventFilter(this); }
  ~TInputHold() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* Target, QEvent* Event) override {
    switch (Event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
      case QEvent::Wheel:
      case QEvent::Close: {
        // Input reaches the box's window first, then its widgets: both pass.
        if (auto* window = qobject_cast<QWindow*>(Target)) return !(FAllowed && window == FAllowed->windowHandle());
        if (auto* w = qobject_cast<QWidget*>(Target)) return !(FAllowed && (w == FAllowed || FAllowed->isAncestorOf(w)));
        return false;
      }
      default: return false;
    }
  }

 private:
  QPointer<QWidget> FAllowed;
};

// What the worker leaves for the GUI thread.
struct TOutcome {
  std::atomic<bool> Done{false};
  std::exception_ptr Error;  // written before Done
};

}  // namespace

int TGUIBusy::RunningCount() { return gRunning; }

bool TGUIBusy::Run(QWidget* Parent, TCtrl& Ctrl, const QString& Text, TWork Work) {
  auto outcome = std::make_shared<TOutcome>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([outcome, done, work = std::move(Work), host = Ctrl.Client.Host,
                      password = Ctrl.Client.Password] {
    try {
      TGUIHttpClient client;
      client.Host = host;
      client.Password = password;
      work(client);
    } catch (...) {
      outcome->Error = std::current_exception();
    }
    outcome->Done = true;
    *done = true;
  });

  ++gRunning;
  QProgressDialog box(Text.isEmpty() ? QString("Waiting for the core...") : Text, "Cancel", 0, 0, Parent);
  box.setObjectName("fmBusy");
  box.setWindowTitle(QString::fromUtf8(kProductName));
  box.setWindowModality(Qt::ApplicationModal);
  box.setMinimumDuration(0);
  box.setAutoReset(false);
  box.setAutoClose(false);
  box.hide();
  bool cancelled = false;
  {
    TInputHold hold(&box);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (outcome->Done) loop.quit();
    });
    QTimer show;
    show.setSingleShot(true);
    QObject::connect(&show, &QTimer::timeout, &box, [&] { box.show(); });
    QObject::connect(&box, &QProgressDialog::canceled, &loop, [&] {
      cancelled = true;
      loop.quit();
    });
    poll.start();
    show.start(kShowAfterMs);
    if (!outcome->Done) loop.exec(QEventLoop::AllEvents);
  }
  box.hide();
  --gRunning;

  if (cancelled && !outcome->Done) {
    Ctrl.AdoptWorker(std::move(worker), done);
    return false;
  }
  worker.join();
  if (outcome->Error) std::rethrow_exception(outcome->Error);
  return true;
}

bool TGUIBusy::Fetch(QWidget* Parent, TCtrl& Ctrl, std::initializer_list<TXMLCommand> Commands) {
  auto answers = std::make_shared<std::vector<std::pair<TXMLCommand, std::string>>>();
  std::vector<TXMLCommand> commands(Commands);
  const bool ended = Run(Parent, Ctrl, "Reading from the core...", [answers, commands](TGUIHttpClient& Client) {
    for (TXMLCommand c : commands) {
      Client.Execute(c);
      answers->emplace_back(c, Client.ResponseDocument());
    }
  });
  if (!ended) return false;
  for (const auto& [command, document] : *answers) {
    TCMDReader reader(document);
    reader.Start();
    Ctrl.LoadAnswer(command, reader);
  }
  return true;
}

bool TGUIBusy::Send(QWidget* Parent, TCtrl& Ctrl, TXMLCommand Command, const std::string& Name,
                    std::shared_ptr<const TRemotable> Keep) {
  return Run(Parent, Ctrl, "Sending to the core...", [Command, Name, Keep](TGUIHttpClient& Client) {
    if (Keep) Client.Execute(Command, {Name}, {std::cref(*Keep)});
    else Client.Execute(Command);
  });
}

}  // namespace qs
