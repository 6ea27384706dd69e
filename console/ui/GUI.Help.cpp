#include "console/ui/GUI.Help.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

// Resources of a static library are registered by hand.
static void InitHelpResource() { Q_INIT_RESOURCE(help); }

namespace qs {

const char* TfmHelp::PageURL() { return "qrc:/help/qsgui-help.html"; }

TfmHelp::TfmHelp(QWidget* Parent) : QWidget(Parent, Qt::Window) {
  InitHelpResource();
  setObjectName("fmHelp");
  setWindowTitle("Quelstream Help");
  auto* layout = new QVBoxLayout(this);
  tbHelp = new QTextBrowser(this);
  tbHelp->setObjectName("tbHelp");
  tbHelp->setOpenExternalLinks(true);
  tbHelp->setSource(QUrl(PageURL()));
  layout->addWidget(tbHelp, 1);
  auto* bar = new QHBoxLayout;
  auto* back = new QPushButton("&Back", this);
  back->setObjectName("btBack");
  auto* close = new QPushButton("Close", this);
  close->setObjectName("btClose");
  bar->addWidget(back);
  bar->addStretch(1);
  bar->addWidget(close);
  layout->addLayout(bar);
  connect(back, &QPushButton::clicked, tbHelp, &QTextBrowser::backward);
  connect(tbHelp, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
  back->setEnabled(false);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  resize(760, 620);
}

void TfmHelp::ShowTopic(const QString& Anchor) { tbHelp->scrollToAnchor(Anchor); }

}  // namespace qs
