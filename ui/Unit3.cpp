/*
 * Implements the damage map view and the window that holds it. TDamageMapView keeps the last run's
 * stretches and optional stream, and lays them out again through map::layOut at its current size
 * whenever it paints or is hit-tested; with no stream it paints only its empty text. Mouse moves
 * and presses go through markAt, which either shows a stretch's log line as a tooltip or calls
 * onMarkClicked. Tmapform keeps the view above a bottom-right button whose save writes map::toSvg
 * of that same picture, and any exception the save throws is shown through the window's message
 * boxes.
 */
#include "ui/Unit3.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include <QFile>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QToolTip>

namespace tolvane::ui {

namespace {

constexpr int kClientWidth = 560;
constexpr int kClientHeight = 200;
constexpr int kButtonWidth = 97;
constexpr int kButtonHeight = 25;
// Below the map: the button, with this much room around it.
constexpr int kGap = 8;

const QString kSvgFilter = QStringLiteral("SVG pictures (*.svg)|*.svg|Any files (*.*)|*.*");

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

TDamageMapView::TDamageMapView(QWidget* parent)
    : QWidget(parent), emptyText_(QStringLiteral("No run has read a stream yet.")) {
  // Tracking makes move events arrive with no button held, which the tooltips need.
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
}

void TDamageMapView::setRun(std::vector<engine::DamagedStretch> stretches,
                            std::optional<engine::DamagedStream> stream) {
  stretches_ = std::move(stretches);
  stream_ = stream;
  update();
}

void TDamageMapView::setRunWithoutRepair() {
  stretches_.clear();
  stream_.reset();
  emptyText_ = QStringLiteral("The last run placed no repair; its log says why.");
  update();
}

map::Picture TDamageMapView::picture() const {
  // Without a stream a default-constructed stream is laid out; painting and hit-testing return
  // before this, so only the SVG save reaches that case.
  return map::layOut(stretches_, stream_.value_or(engine::DamagedStream{}), width(), height());
}

std::optional<std::size_t> TDamageMapView::markAt(QPoint point) const {
  if (!stream_) return std::nullopt;
  const map::Picture p = picture();
  // Both edges of the line's band count as inside it.
  if (point.y() < p.lineTop || point.y() > p.lineTop + p.lineHeight) return std::nullopt;
  // The nearest mark within reach, so that of two thin marks side by side each can be hit.
  std::optional<std::size_t> found;
  // Reach is under two pixels from the pixel's centre: a mark at x 10, width 1, is hit from x 8
  // (8.5 is 1.5 away) and from x 12, but not from x 7 (2.5 away); on a tie the first mark is kept.
  double best = 2;
  for (const map::Mark& m : p.marks) {
    const double x = point.x() + 0.5;
    // Zero inside the mark, otherwise the gap to its nearer edge.
    const double distance = x < m.x ? m.x - x : (x > m.x + m.width ? x - m.x - m.width : 0);
    if (distance < best) {
      best = distance;
      found = m.stretch;
    }
  }
  return found;
}

void TDamageMapView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (!stream_) {
    painter.drawText(rect(), Qt::AlignCenter, emptyText_);
    return;
  }
  const map::Picture p = picture();
  const QRectF line(p.lineLeft, p.lineTop, p.lineWidth, p.lineHeight);
  painter.fillRect(line, QColor(0xdf, 0xf0, 0xdf));
  painter.setPen(QColor(0x80, 0x80, 0x80));
  painter.drawRect(line);
  painter.setPen(QColor(0x40, 0x40, 0x40));
  // Ticks hang 4 pixels below the line, and each label is centred on its tick by half its text
  // width.
  const double tickTop = p.lineTop + p.lineHeight;
  for (const map::Tick& t : p.ticks) {
    painter.drawLine(QPointF(t.x, tickTop), QPointF(t.x, tickTop + 4));
    const QString label = fromUtf8(t.label);
    const double half = painter.fontMetrics().horizontalAdvance(label) / 2.0;
    painter.drawText(QPointF(t.x - half, p.tickLabelTop), label);
  }
  // Marks are filled after the line's fill and border, so they cover both.
  for (const map::Mark& m : p.marks)
    painter.fillRect(QRectF(m.x, p.lineTop, m.width, p.lineHeight), QColor(0xd0, 0, 0));
  painter.setPen(palette().color(QPalette::WindowText));
  for (std::size_t i = 0; i < p.totals.size(); ++i)
    painter.drawText(QPointF(p.lineLeft, p.totalsTop + static_cast<double>(i) * p.totalsSpacing),
                     fromUtf8(p.totals[i]));
}

void TDamageMapView::mouseMoveEvent(QMouseEvent* event) {
  const std::optional<std::size_t> mark = markAt(event->position().toPoint());
  if (mark) {
    // The mark's stretch field indexes stretches_, the same list the picture was laid out from.
    QToolTip::showText(event->globalPosition().toPoint(), fromUtf8(stretches_[*mark].line), this);
  } else {
    QToolTip::hideText();
  }
  QWidget::mouseMoveEvent(event);
}

void TDamageMapView::mousePressEvent(QMouseEvent* event) {
  const std::optional<std::size_t> mark = markAt(event->position().toPoint());
  // Only a left press on a mark calls back, and only when a callback is set; the base handler runs
  // in every case.
  if (mark && event->button() == Qt::LeftButton && onMarkClicked) onMarkClicked(*mark);
  QWidget::mousePressEvent(event);
}

Tmapform::Tmapform(QWidget* parent)
    : QWidget(parent, Qt::Window), saveDialog_(TFileDialog::Kind::Save, this), boxes_(this) {
  setWindowTitle(QStringLiteral("Damage map"));
  setFont(windowFont());
  setWindowIcon(QIcon(QStringLiteral(":/tolvane/tolvane-32.png")));
  SaveDialog1 = &saveDialog_;
  SaveDialog1->filter = kSvgFilter;
  SaveDialog1->defaultExt = QStringLiteral("svg");
  PaintBox1 = new TDamageMapView(this);
  Button1 =
      new TButton(this, QStringLiteral("Save as SVG..."), {0, 0, kButtonWidth, kButtonHeight});
  // Caught here so that a failed save becomes a notice instead of an exception leaving the slot.
  connect(Button1, &QPushButton::clicked, this, [this] {
    try {
      Button1Click();
    } catch (const std::exception& failure) {
      boxes_.failureNotice(QString::fromUtf8(failure.what()));
    }
  });
  resize(kClientWidth, kClientHeight);
}

void Tmapform::resizeEvent(QResizeEvent* event) {
  // The map takes what the button leaves; the button keeps its size at the bottom right.
  const int buttonTop = std::max(0, height() - kGap - kButtonHeight);
  PaintBox1->setGeometry(0, 0, width(), std::max(0, buttonTop - kGap));
  Button1->move(std::max(0, width() - kGap - kButtonWidth), buttonTop);
  QWidget::resizeEvent(event);
}

void Tmapform::present() {
  if (!placed_) {
    centreOnScreen(*this);
    placed_ = true;
  }
  // Clears only the minimised bit, so a maximised window stays maximised.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void Tmapform::Button1Click() {
  // A cancelled dialog writes nothing.
  if (!SaveDialog1->execute()) return;
  const std::string svg = map::toSvg(PaintBox1->picture(), PaintBox1->stretches());
  // Written whole under another name and then renamed, so a failed save leaves no half picture.
  QSaveFile file(SaveDialog1->fileName);
  // A failed open, a short write and a failed commit all throw; without a commit the temporary
  // file is discarded.
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(svg.data(), static_cast<qint64>(svg.size())) != static_cast<qint64>(svg.size()) ||
      !file.commit()) {
    throw std::runtime_error("Cannot create file " +
                             QFile::encodeName(SaveDialog1->fileName).toStdString());
  }
}

}  // namespace tolvane::ui
