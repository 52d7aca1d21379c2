// The main window and the program's start-up. The user names the source, target
// and log files, picks the kind of replacement frame and whether the log is saved,
// and whether the repair follows the precise rules, and presses Start, which runs the
// repair with the memo, the progress bar and the message boxes as its sinks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QComboBox>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "engine/run/repair_run.h"
#include "ui/Unit3.h"
#include "ui/background_run.h"
#include "ui/controls.h"
#include "ui/qt_sinks.h"

namespace tolvane::ui {

// The current directory when the main window was created: the root of the silence
// library for every run, whatever the file dialogs do to the current directory later.
extern std::string startDirectory;

class Tform1 : public QMainWindow {
 public:
  explicit Tform1(QWidget* parent = nullptr);
  // A run still going is stopped first.
  ~Tform1() override;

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
  QMenu* mmview;
  QAction* mmdamagemap;
  // The audio track of a container source to repair; shown only when Open finds more than one.
  QComboBox* ComboBox2;

  void Button1Click();
  void Button3Click();
  void mmexitClick();
  void mmopenClick();
  void Button2Click();
  void mmsaveasClick();
  void mmAboutClick();
  void FormCreate();
  void CheckBox1Click();
  void mmdamagemapClick();

  // The damage map of the last run that read its source.
  Tmapform* damageMap() const { return damageMap_.get(); }
  // Selects the log line of a stretch of the last run in the memo; false when it is not there.
  bool selectLogLine(const std::string& line);

  // What Start hands to the run, read from the controls as they are now.
  engine::RunInputs runInputs() const;

  // A run started by Start is going on; the window takes no input but closing meanwhile.
  bool running() const { return run_ != nullptr; }

  // The window's message boxes; tests replace how they are shown.
  MessageBoxes& messageBoxes() { return boxes_; }
  // The area below the menu bar that holds the controls.
  QWidget* clientArea() const { return client_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // A file dropped anywhere on the window, a field included, is opened as Open... opens one.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs a handler; a failure that leaves it is shown by the failure notice, and the
  // window goes on handling events.
  void handle(void (Tform1::*handler)());
  void handle(const std::function<void()>& handler);
  // What Open... does with the name chosen: the source field, and the target and log names
  // derived from it.
  void openSource(const QString& name);
  // Lists the audio tracks of a container source in the track box, the first AC-3 track
  // chosen, and shows the box when there is a choice to make. False for a raw stream.
  bool listTracks(const std::string& source);
  void runEnded(const BackgroundRun::Result& result);
  // Everything the user could change a run's inputs with, or start anything with.
  void setInputsEnabled(bool enabled);

  QWidget* client_;
  TFileDialog openDialog_;
  TFileDialog saveDialog_;
  MessageBoxes boxes_;
  // The run's sinks, made once the controls they write to exist.
  std::unique_ptr<MemoLogSink> memoSink_;
  std::unique_ptr<ProgressBarSink> barSink_;
  std::unique_ptr<MessageBoxNotices> noticeSink_;
  std::unique_ptr<BackgroundRun> run_;
  // What the run going on, or the last one, was started with.
  engine::RunInputs runInputs_;
  std::unique_ptr<Tmapform> damageMap_;
  // The user closed the window during the run and chose to stop it.
  bool closeAfterRun_ = false;
  QWidget* focusBeforeRun_ = nullptr;
};

extern Tform1* form1;

// Start-up: creates the main window, then the about window hidden, and handles events
// until the main window closes. Returns the program's exit status.
int runApplication(int argc, char* argv[]);

}  // namespace tolvane::ui
