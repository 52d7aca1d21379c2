// The main window and the program's start-up. The user names the source, target
// and log files, picks the kind of replacement frame and whether the log is saved,
// and whether the repair follows the precise rules, and presses Start, which runs the
// repair with the memo, the progress bar and the message boxes as its sinks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "engine/container/container_format.h"
#include "engine/repair/repair_run.h"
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

  // The controls, in the order the window has always declared them; each comment says what
  // the control is for, since the names say only what kind of control it is.
  TEdit* Edit1;                // the source path
  TEdit* Edit2;                // the target path
  TFileDialog* OpenDialog1;    // picks the source for Open...
  TFileDialog* SaveDialog1;    // picks the target for Save As...
  TButton* Button1;            // Open...: the source, and the target and log names beside it
  TButton* Button2;            // Save As...: another target
  TProgressBar* ProgressBar1;  // how far the run has come
  TButton* Button3;            // Start: runs the repair
  TMemo* Memo1;                // the run log
  QMenuBar* MainMenu1;         // the menu bar
  QMenu* mmfile;               // File
  QAction* mmopen;             // File, Open...: as Button1
  QAction* mmsaveas;           // File, Save As...: as Button2
  QAction* mmdel;              // File's item with an empty caption, which does nothing
  QAction* mmexit;             // File, Exit
  QMenu* mmoptions;            // Options
  QAction* mmprecise;          // Options, Precise repair: checked, the precise rules run
  QMenu* mmhelp;               // Help
  TBevel* Bevel1;              // the line below the menu bar
  TPanel* Panel1;              // the area that holds the Files and Fixing bad frames boxes
  QAction* mmAbout;            // Help, About: the about window with the version
  TComboBox* ComboBox1;        // Replace by: silence (0) or previous frame (1)
  TGroupBox* GroupBox1;        // the Files box
  TGroupBox* GroupBox2;        // the Fixing bad frames box
  TLabel* Label1;              // "Source", beside Edit1
  TLabel* Label2;              // "Target", beside Edit2
  TLabel* Label3;              // "Replace by", beside ComboBox1
  TGroupBox* GroupBox3;        // the Log box, which holds Memo1
  TCheckBox* CheckBox1;        // auto save: the log is saved to Edit3's path after the run
  TEdit* Edit3;                // the log path
  TLabel* Label4;              // "path:", beside Edit3
  QMenu* mmview;               // View
  QAction* mmdamagemap;        // View, Damage map: the last run's stretches on a time line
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
  void ComboBox2Change();

  // The damage map of the last run that read its source.
  Tmapform* damageMap() const { return damageMap_.get(); }
  // The stretches of the run going on, or of the last one, as the run decided them.
  const std::vector<engine::StretchRecord>& stretchRecords() const {
    return stretchSink_->records();
  }
  // Selects the log line of a stretch of the last run in the memo; false when it is not there.
  bool selectLogLine(const std::string& line);

  // What Start hands to the run, read from the controls as they are now.
  engine::RunInputs runInputs() const;

  // A run started by Start is going on; the window takes no input but closing meanwhile.
  bool running() const { return run_ != nullptr; }
  // The tracks of the source Open named are being read; Start waits for them.
  bool surveying() const { return survey_ != nullptr; }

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
  // The survey of the source opened has ended: its tracks are listed and the names that
  // follow from them proposed.
  void surveyEnded(const BackgroundSurvey::Result& result);
  // Lists the audio tracks of a container source in the track box, the track a run takes by
  // default chosen (its codec in *chosenCodec), and shows the box when there is a choice to
  // make. False for a raw stream.
  bool listTracks(const BackgroundSurvey::Result& found, engine::AudioCodec* chosenCodec);
  // Stops the survey of a source the user has left, without waiting for it.
  void leaveSurvey();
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
  std::unique_ptr<StretchList> stretchSink_;
  std::unique_ptr<BackgroundRun> run_;
  std::unique_ptr<BackgroundSurvey> survey_;
  // The target and log names as they were when the survey began: a name the user gives
  // meanwhile is not replaced by the one proposed at its end.
  QString targetBeforeSurvey_;
  QString logBeforeSurvey_;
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
