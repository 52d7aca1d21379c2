// The control kinds the windows are built from, each mapped onto its Qt widget.
// Controls are placed in pixels inside their parent, as the window designs give
// them, so the windows keep their drawn layout instead of a computed one.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace tolvane::ui {

// left, top, width, height in pixels inside the parent
struct Bounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// How a control follows its parent's size; every other control stays where it was put.
enum class Align { None, Top, Client };

// The windows' font: "MS Sans Serif" at 8 point where it is installed, the platform's
// closest sans-serif at the same size everywhere else.
QFont windowFont();

// Moves a top-level window so that its frame, title bar and borders included, is centred
// on its screen's available area. A window manager frames a window only once it is shown,
// so a window whose frame is not known yet is centred again when it first appears.
void centreOnScreen(QWidget& window);

class TEdit : public QLineEdit {
 public:
  TEdit(QWidget* parent, Bounds bounds);
};

class TButton : public QPushButton {
 public:
  TButton(QWidget* parent, const QString& caption, Bounds bounds);
};

// Sizes itself to its text, as a label that fits its caption.
class TLabel : public QLabel {
 public:
  TLabel(QWidget* parent, const QString& caption, int left, int top);
};

class TGroupBox : public QGroupBox {
 public:
  TGroupBox(QWidget* parent, const QString& caption, Bounds bounds);
};

class TCheckBox : public QCheckBox {
 public:
  TCheckBox(QWidget* parent, const QString& caption, Bounds bounds);
};

// A panel that is only a container: no bevel, or a lowered outer bevel.
class TPanel : public QFrame {
 public:
  enum class Bevel { None, Lowered };
  TPanel(QWidget* parent, Bounds bounds, Bevel bevel, Align align = Align::None);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Align align_;
  Bounds bounds_;
};

// A lowered line drawn along the control's top edge.
class TBevel : public QWidget {
 public:
  TBevel(QWidget* parent, Bounds bounds, Align align = Align::None);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Align align_;
  Bounds bounds_;
};

// A bar whose position is kept inside its range, whatever a caller asks for.
class TProgressBar : public QProgressBar {
 public:
  TProgressBar(QWidget* parent, Bounds bounds);
  void setPosition(int position);
};

// Multi-line, wrapped at the right edge, with a vertical scroll bar. Tab leaves the
// memo rather than entering a tab character, so the window's tab order holds.
class TMemo : public QPlainTextEdit {
 public:
  TMemo(QWidget* parent, Bounds bounds);
  QStringList lines() const;
};

// A drop-down list with an editable field.
class TComboBox : public QComboBox {
 public:
  TComboBox(QWidget* parent, Bounds bounds, int maxLength);
  // The item the field shows, or -1 when its text was typed and names no item.
  int ItemIndex() const;
  void setItemIndex(int index);
};

// The system's file open or file save dialog, remembering the name last chosen in it.
class TFileDialog {
 public:
  enum class Kind { Open, Save };
  // Shows a dialog and returns the name the user confirmed, or nothing on cancel.
  using Runner = std::function<std::optional<QString>(const TFileDialog&)>;

  TFileDialog(Kind kind, QWidget* owner);

  // Shows the dialog; on confirmation keeps the chosen name in fileName and returns true.
  bool execute();
  // Tests hand in their own runner so that no dialog ever waits for a user.
  void setRunner(Runner runner) { runner_ = std::move(runner); }
  // The system dialog as execute() shows it: filters, default suffix, last name.
  std::unique_ptr<QFileDialog> createDialog() const;

  // Descriptions and patterns alternating, separated by "|".
  QString filter;
  // Appended with a "." to a chosen name that has no extension; empty for none.
  QString defaultExt;
  // The full name last chosen; the dialog opens with it.
  QString fileName;

 private:
  Kind kind_;
  QWidget* owner_;
  Runner runner_;
};

// "Desc|*.a;*.b|..." as Qt name filters that show each description unchanged. The
// pattern "*.*" means every file, so it becomes "*": on this system "*.*" would hide
// names without a dot.
QStringList qtNameFilters(const QString& filter);

// The name with "." and ext appended when its last path component has no "."; unchanged
// when ext is empty.
QString withDefaultExt(const QString& name, const QString& ext);

}  // namespace tolvane::ui
