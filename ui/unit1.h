// The main window and the program's start-up. The user names the source, target
// and log files, picks the kind of replacement frame and whether the log is saved,
// and whether the repair follows the precise rules, and presses Start, which runs the
// repair with the memo, the progress bar and the message boxes as its sinks.
#pragma once

#include <string>

#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "engine/run/repair_run.h"
#include "ui/controls.h"
#include "ui/qt_sinks.h"

namespace tolvane::ui {

// The current directory when the main window was created: the root of the silence
// library for every run, whatever the file dialogs do to the current directory later.
extern std::string startDirectory;

class Tform1 : public QMainWindow {
 public:
  explicit Tform1(QWidget* parent = nullptr);

  TEdit* Edit1;
  TEdit* Edit2;
  TFileDialog* OpenDialog1;
  TFileDialog* SaveDialog1;
  TButton* Button1;
  TButton* Button2;
  TProgressBar* ProgressBar1;
  TButton* Button3;
  TMemo* Memo1;
  QMenuBar* MainMenu1;
  QMenu* mmfile;
  QAction* mmopen;
  QAction* mmsaveas;
  QAction* mmdel;
  QAction* mmexit;
  QMenu* mmoptions;
  QAction* mmprecise;
  QMenu* mmhelp;
  TBevel* Bevel1;
  TPanel* Panel1;
  QAction* mmAbout;
  TComboBox* ComboBox1;
  TGroupBox* GroupBox1;
  TGroupBox* GroupBox2;
  TLabel* Label1;
  TLabel* Label2;
  TLabel* Label3;
  TGroupBox* GroupBox3;
  TCheckBox* CheckBox1;
  TEdit* Edit3;
  TLabel* Label4;

  void Button1Click();
  void Button3Click();
  void mmexitClick();
  void mmopenClick();
  void Button2Click();
  void mmsaveasClick();
  void mmAboutClick();
  void FormCreate();
  void CheckBox1Click();

  // What Start hands to the run, read from the controls as they are now.
  engine::RunInputs runInputs() const;

  // The window's message boxes; tests replace how they are shown.
  MessageBoxes& messageBoxes() { return boxes_; }
  // The area below the menu bar that holds the controls.
  QWidget* clientArea() const { return client_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Runs a handler; a failure that leaves it is shown by the failure notice, and the
  // window goes on handling events.
  void handle(void (Tform1::*handler)());

  QWidget* client_;
  TFileDialog openDialog_;
  TFileDialog saveDialog_;
  MessageBoxes boxes_;
};

extern Tform1* form1;

// Start-up: creates the main window, then the about window hidden, and handles events
// until the main window closes. Returns the program's exit status.
int runApplication(int argc, char* argv[]);

}  // namespace tolvane::ui
