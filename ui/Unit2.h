// The about window: names the tool, its version and its author. Created hidden at
// start-up and shown, modeless, from the main window's Help menu; closing it only
// hides it, so the next showing is the same window where it was left.
#pragma once

#include <QWidget>

#include "ui/controls.h"

namespace tolvane::ui {

class Taboutform : public QWidget {
 public:
  explicit Taboutform(QWidget* parent = nullptr);

  // Makes the window visible without making it modal, restores it when minimised and
  // brings it to the front; centred the first time, afterwards where it was last.
  void present();

  TButton* Button1;
  TPanel* Panel1;
  TLabel* Label1;
  TLabel* Label2;
  TLabel* Label3;
  TLabel* Label4;

  void Button1Click();

 private:
  bool placed_ = false;
};

extern Taboutform* aboutform;

}  // namespace tolvane::ui
