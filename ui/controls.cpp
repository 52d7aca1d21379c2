#include "ui/controls.h"

#include <algorithm>
#include <limits>

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace tolvane::ui {

namespace {

void place(QWidget& control, Bounds b) { control.setGeometry(b.left, b.top, b.width, b.height); }

// Puts an aligned control where its alignment says for the parent's current size.
void follow(QWidget& control, Align align, Bounds laidOut) {
  const QWidget* parent = control.parentWidget();
  if (parent == nullptr) return;
  const int width = parent->width();
  switch (align) {
    case Align::None:
      break;
    case Align::Top:
      control.setGeometry(0, 0, width, laidOut.height);
      break;
    case Align::Client: {
      // Takes what the controls aligned to the top leave free, which in these windows
      // is everything below the laid-out top.
      const int top = laidOut.top;
      control.setGeometry(0, top, width, std::max(0, parent->height() - top));
      break;
    }
  }
}

// The frame is what is centred, title bar and borders included.
void moveFrameToCentre(QWidget& window, QMargins frame) {
  const QScreen* screen = window.screen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize outside = window.size().grownBy(frame);
  const QPoint at(area.left() + (area.width() - outside.width()) / 2,
                  area.top() + (area.height() - outside.height()) / 2);
  // Before its native window exists, a window's position is where its frame will go. After,
  // move() adds the frame as the widget last knew it, which is no frame at all until a window
  // manager has framed the window: the frame that is meant replaces the one it knew.
  if (!window.testAttribute(Qt::WA_WState_Created)) {
    window.move(at);
    return;
  }
  const QPoint knownFrame = window.geometry().topLeft() - window.pos();
  window.move(at + QPoint(frame.left(), frame.top()) - knownFrame);
}

// A window manager gives the windows of one program the same frame, so a window it has
// framed already tells how large the frame of one not shown yet will be.
QMargins frameOfAShownWindow() {
  for (const QWidget* other : QApplication::topLevelWidgets()) {
    const QWindow* native = other->windowHandle();
    if (native != nullptr && native->isExposed() && !native->frameMargins().isNull())
      return native->frameMargins();
  }
  return {};
}

// Centres a window again, once, when it first appears on the screen: only then does the
// window manager's frame have its real size, and a title bar left out of the sum puts the
// window half its height too low or too high.
class CentreWhenShown : public QObject {
 public:
  static void watch(QWidget& window) {
    if (window.findChild<QObject*>(kName, Qt::FindDirectChildrenOnly) != nullptr) return;
    new CentreWhenShown(window);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The native window exists from the show on; its first exposure comes after the window
    // manager has framed it.
    if (watched == &window_ && event->type() == QEvent::Show) watchNative();
    QWindow* native = window_.windowHandle();
    if (watched == native && event->type() == QEvent::Expose && native->isExposed()) {
      window_.removeEventFilter(this);
      native->removeEventFilter(this);
      // Moved once the exposure has been handled, not from inside it.
      QTimer::singleShot(0, this, [this] {
        centreNative();
        deleteLater();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  static inline const QString kName = QStringLiteral("tolvane-centre-when-shown");

  explicit CentreWhenShown(QWidget& window) : QObject(&window), window_(window) {
    setObjectName(kName);
    window.installEventFilter(this);
    watchNative();
  }

  void watchNative() {
    if (QWindow* native = window_.windowHandle()) native->installEventFilter(this);
  }

  // The native window asks the window system for the frame each time; the widget's idea of
  // it is refreshed only when the window moves, which a window manager need not cause.
  void centreNative() {
    const QWindow* native = window_.windowHandle();
    if (native != nullptr && native->isVisible())
      moveFrameToCentre(window_, native->frameMargins());
  }

  QWidget& window_;
};

}  // namespace

QFont windowFont() {
  static const QString kLayoutFamily = QStringLiteral("MS Sans Serif");
  QFont font;
  if (QFontDatabase::families().contains(kLayoutFamily, Qt::CaseInsensitive)) {
    font.setFamily(kLayoutFamily);
  } else {
    font.setFamily(QStringLiteral("sans-serif"));
    font.setStyleHint(QFont::SansSerif);
  }
  font.setPointSize(8);
  return font;
}

void centreOnScreen(QWidget& window) {
  const QWindow* native = window.windowHandle();
  // Known once the window is on the screen; before that a window manager has not framed it
  // yet and reports no frame at all.
  const bool framed = native != nullptr && native->isExposed();
  QMargins frame = native != nullptr ? native->frameMargins() : QMargins();
  if (frame.isNull() && !framed) frame = frameOfAShownWindow();
  moveFrameToCentre(window, frame);
  if (!framed) CentreWhenShown::watch(window);
}

TEdit::TEdit(QWidget* parent, Bounds bounds) : QLineEdit(parent) {
  place(*this, bounds);
  // A single-line edit of the windows has no length limit of its own.
  setMaxLength(std::numeric_limits<int>::max());
}

TButton::TButton(QWidget* parent, const QString& caption, Bounds bounds)
    : QPushButton(caption, parent) {
  place(*this, bounds);
  // Enter presses a button only while it has the focus: no button is the window's default.
  setAutoDefault(true);
  setDefault(false);
}

TLabel::TLabel(QWidget* parent, const QString& caption, int left, int top)
    : QLabel(caption, parent) {
  move(left, top);
  adjustSize();
}

TGroupBox::TGroupBox(QWidget* parent, const QString& caption, Bounds bounds)
    : QGroupBox(caption, parent) {
  place(*this, bounds);
  setFocusPolicy(Qt::NoFocus);
}

TCheckBox::TCheckBox(QWidget* parent, const QString& caption, Bounds bounds)
    : QCheckBox(caption, parent) {
  place(*this, bounds);
}

TPanel::TPanel(QWidget* parent, Bounds bounds, Bevel bevel, Align align)
    : QFrame(parent), align_(align), bounds_(bounds) {
  place(*this, bounds);
  setFocusPolicy(Qt::NoFocus);
  if (bevel == Bevel::Lowered) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
  } else {
    setFrameStyle(QFrame::NoFrame);
  }
  if (align_ != Align::None && parent != nullptr) parent->installEventFilter(this);
}

bool TPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) follow(*this, align_, bounds_);
  return QFrame::eventFilter(watched, event);
}

TBevel::TBevel(QWidget* parent, Bounds bounds, Align align)
    : QWidget(parent), align_(align), bounds_(bounds) {
  place(*this, bounds);
  setFocusPolicy(Qt::NoFocus);
  if (align_ != Align::None && parent != nullptr) parent->installEventFilter(this);
}

void TBevel::paintEvent(QPaintEvent*) {
  // A lowered line: a shadow line with a light line under it.
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(0, 0, width() - 1, 0);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(0, 1, width() - 1, 1);
}

bool TBevel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) follow(*this, align_, bounds_);
  return QWidget::eventFilter(watched, event);
}

TProgressBar::TProgressBar(QWidget* parent, Bounds bounds) : QProgressBar(parent) {
  place(*this, bounds);
  setRange(0, 100);
  setValue(0);
  setTextVisible(false);
  setFocusPolicy(Qt::NoFocus);
}

void TProgressBar::setPosition(int position) {
  // Qt ignores a value outside the range; a bar of the windows stops at its ends instead.
  setValue(std::clamp(position, minimum(), std::max(minimum(), maximum())));
}

TMemo::TMemo(QWidget* parent, Bounds bounds) : QPlainTextEdit(parent) {
  place(*this, bounds);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTabChangesFocus(true);
}

QStringList TMemo::lines() const {
  const QString text = toPlainText();
  if (text.isEmpty()) return {};
  return text.split(QLatin1Char('\n'));
}

TComboBox::TComboBox(QWidget* parent, Bounds bounds, int maxLength) : QComboBox(parent) {
  place(*this, bounds);
  setEditable(true);
  // Typed text stays as typed: it neither becomes an item nor is completed into one.
  setInsertPolicy(QComboBox::NoInsert);
  setCompleter(nullptr);
  lineEdit()->setMaxLength(maxLength);
}

int TComboBox::ItemIndex() const {
  const QString text = currentText();
  if (currentIndex() >= 0 && itemText(currentIndex()) == text) return currentIndex();
  return findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void TComboBox::setItemIndex(int index) {
  setCurrentIndex(index);
  setEditText(index >= 0 ? itemText(index) : QString());
}

TFileDialog::TFileDialog(Kind kind, QWidget* owner) : kind_(kind), owner_(owner) {}

bool TFileDialog::execute() {
  std::optional<QString> chosen;
  if (runner_) {
    chosen = runner_(*this);
  } else {
    std::unique_ptr<QFileDialog> dialog = createDialog();
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
      chosen = dialog->selectedFiles().first();
  }
  // A dialog that is cancelled or fails leaves the last name as it was.
  if (!chosen || chosen->isEmpty()) return false;
  fileName = withDefaultExt(*chosen, defaultExt);
  return true;
}

std::unique_ptr<QFileDialog> TFileDialog::createDialog() const {
  auto dialog = std::make_unique<QFileDialog>(owner_);
  dialog->setAcceptMode(kind_ == Kind::Open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  // The open dialog takes names of files that do not exist yet as well.
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setOption(QFileDialog::HideNameFilterDetails, true);
  dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
  const QStringList filters = qtNameFilters(filter);
  dialog->setNameFilters(filters);
  if (!filters.isEmpty()) dialog->selectNameFilter(filters.first());
  if (kind_ == Kind::Save) dialog->setDefaultSuffix(defaultExt);
  if (!fileName.isEmpty()) dialog->selectFile(fileName);
  return dialog;
}

QStringList qtNameFilters(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList result;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& pattern : patterns) {
      pattern = pattern.trimmed();
      if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
    }
    // The trailing parentheses carry the patterns and are hidden from the user, so the
    // description shows exactly as written.
    result << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return result;
}

QString withDefaultExt(const QString& name, const QString& ext) {
  if (ext.isEmpty()) return name;
  const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
  const QString last = name.mid(slash + 1);
  if (last.isEmpty() || last.contains(QLatin1Char('.'))) return name;
  return name + QLatin1Char('.') + ext;
}

}  // namespace tolvane::ui
