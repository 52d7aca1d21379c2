// The damage map window: the last run's stream as a time line with a mark on every bad
// stretch and the totals below. Pointing at a mark shows its log line, clicking it selects
// that line in the main window's log, and Save as SVG... writes the picture as it is shown.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QWidget>

#include "engine/run/damage_observer.h"
#include "map/damage_map.h"
#include "ui/controls.h"
#include "ui/qt_sinks.h"

namespace tolvane::ui {

// Paints the map's picture at its own size.
class TDamageMapView : public QWidget {
 public:
  explicit TDamageMapView(QWidget* parent);

  void setRun(std::vector<engine::DamagedStretch> stretches,
              std::optional<engine::DamagedStream> stream);
  // The last run placed no repair (it failed, stopped or was stopped): a picture of what it
  // read would show totals beside a log that says otherwise, so the view shows none.
  void setRunWithoutRepair();
  const std::vector<engine::DamagedStretch>& stretches() const { return stretches_; }
  bool hasStream() const { return stream_.has_value(); }
  // What the view says in place of a picture.
  const QString& emptyText() const { return emptyText_; }
  // The picture at the view's current size.
  map::Picture picture() const;
  // The stretch whose mark is under a point of the view, if any; a mark one pixel wide is
  // found a pixel either side of it too.
  std::optional<std::size_t> markAt(QPoint point) const;

  // A mark was clicked.
  std::function<void(std::size_t stretch)> onMarkClicked;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::vector<engine::DamagedStretch> stretches_;
  std::optional<engine::DamagedStream> stream_;
  QString emptyText_;
};

class Tmapform : public QWidget {
 public:
  explicit Tmapform(QWidget* parent = nullptr);

  // Shows the window without making it modal and brings it to the front, as About does.
  void present();

  TDamageMapView* PaintBox1;
  TButton* Button1;
  TFileDialog* SaveDialog1;

  // Save as SVG...: writes the picture to the file chosen.
  void Button1Click();

  MessageBoxes& messageBoxes() { return boxes_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  TFileDialog saveDialog_;
  MessageBoxes boxes_;
  bool placed_ = false;
};

}  // namespace tolvane::ui
