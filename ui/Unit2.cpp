#include "ui/Unit2.h"

#include <QIcon>

#include "ui/version.h"

namespace tolvane::ui {

Taboutform* aboutform = nullptr;

namespace {

// 217 x 194 outside, less the frame a window of the library's default style has.
constexpr int kClientWidth = 209;
constexpr int kClientHeight = 167;

}  // namespace

Taboutform::Taboutform(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("About"));
  setFont(windowFont());
  setWindowIcon(QIcon(QStringLiteral(":/tolvane/tolvane-32.png")));
  resize(kClientWidth, kClientHeight);

  Button1 = new TButton(this, QStringLiteral("Close"), {64, 128, 75, 25});
  Panel1 = new TPanel(this, {8, 16, 193, 97}, TPanel::Bevel::Lowered);
  Label1 = new TLabel(Panel1, versionText(), 16, 16);
  Label2 = new TLabel(Panel1, QStringLiteral("Author: the Tolvane developers"), 16, 32);
  Label3 = new TLabel(Panel1, QStringLiteral("E-mail: tolvane@example.org"), 16, 48);
  Label4 = new TLabel(Panel1, QStringLiteral("Web: example.org/tolvane"), 16, 64);

  // The one control that takes the focus; Esc is not bound to it.
  Button1->setFocus();
  QObject::connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void Taboutform::present() {
  if (!placed_) {
    centreOnScreen(*this);
    placed_ = true;
  }
  // show() alone leaves a minimised window minimised; a maximised one stays maximised.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void Taboutform::Button1Click() { close(); }

}  // namespace tolvane::ui
