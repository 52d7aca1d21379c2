// Takes the pictures the README shows: the window repairs SOURCE as a user would (Start,
// with the window's defaults), and the map of that run is grabbed as it first opens, and the
// main window as the run left it when WINDOW.png is given.
// Run from the folder that holds silence/, as the window is.
#include <cstdio>
#include <optional>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>

#include "ui/Unit3.h"
#include "ui/unit1.h"

int main(int argc, char* argv[]) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "Usage: take_screenshots SOURCE TARGET OUTPUT.png [WINDOW.png]\n");
    return 64;
  }
  QApplication application(argc, argv);
  tolvane::ui::Tform1 form;
  // Opened as a user opens it, so that the target and the log are named as Open names them.
  const QString source = QString::fromLocal8Bit(argv[1]);
  form.OpenDialog1->setRunner(
      [source](const tolvane::ui::TFileDialog&) { return std::optional(source); });
  form.Button1->click();
  while (form.surveying()) QApplication::processEvents();
  form.Edit2->setText(QString::fromLocal8Bit(argv[2]));
  form.mmprecise->setChecked(true);
  form.show();
  form.Button3->click();
  QElapsedTimer waited;
  waited.start();
  while (form.running() && waited.elapsed() < 600000) QApplication::processEvents();
  if (form.running() || form.Memo1->lines().isEmpty() ||
      form.Memo1->lines().last() != QStringLiteral("Finished.")) {
    std::fprintf(stderr, "take_screenshots: the repair of %s did not finish\n", argv[1]);
    return 1;
  }
  if (argc == 5 && !form.grab().save(QString::fromLocal8Bit(argv[4]))) {
    std::fprintf(stderr, "take_screenshots: cannot write %s\n", argv[4]);
    return 2;
  }
  form.damageMap()->present();
  QApplication::processEvents();
  if (!form.damageMap()->grab().save(QString::fromLocal8Bit(argv[3]))) {
    std::fprintf(stderr, "take_screenshots: cannot write %s\n", argv[3]);
    return 2;
  }
  return 0;
}
