// The damage map's picture: where its marks sit for a table of stretches, its ticks and
// totals, and the SVG written from it, read back by an XML parser.
#include "map/damage_map.h"

#include <string>
#include <vector>

#include <QTest>
#include <QXmlStreamReader>

#include "ui/Unit3.h"

using tolvane::engine::DamagedStream;
using tolvane::engine::DamagedStretch;

namespace {

// 100 frames of 32 ms at 48 kHz: 3.2 seconds. 600 pixels wide leave a 528-pixel line from
// x = 36, 5.28 pixels per frame.
const DamagedStream kStream{100, 0, 48000, 1536};

// position: frames of the repaired stream before the stretch.
DamagedStretch stretchAt(std::int64_t position, std::int64_t frames, std::string line = {}) {
  DamagedStretch s;
  s.position = position;
  s.frames = frames;
  s.line = line.empty() ? "Bad frame #" + std::to_string(position + 1) : std::move(line);
  return s;
}

}  // namespace

// A picture 600 pixels wide: the line starts after its margin and leaves the same on the right.
constexpr double kLeft = 36;
constexpr double kLine = 600 - 2 * kLeft;

class DamageMapTest : public QObject {
  Q_OBJECT

 private slots:
  void marksSitWhereTheirFramesAre_data();
  void marksSitWhereTheirFramesAre();
  void ticksAndTotals();
  void svgIsXmlWithOneMarkPerStretch();
  void viewFindsTheMarkUnderThePointer();
};

void DamageMapTest::marksSitWhereTheirFramesAre_data() {
  QTest::addColumn<std::vector<DamagedStretch>>("stretches");
  QTest::addColumn<std::int64_t>("frames");  // of the source
  QTest::addColumn<std::int64_t>("added");
  QTest::addColumn<std::vector<double>>("xs");
  QTest::addColumn<std::vector<double>>("widths");
  const double f = kLine / 100;
  QTest::newRow("first frame") << std::vector{stretchAt(0, 1)} << std::int64_t{100}
                               << std::int64_t{0} << std::vector{kLeft} << std::vector{f};
  QTest::newRow("middle") << std::vector{stretchAt(50, 1)} << std::int64_t{100} << std::int64_t{0}
                          << std::vector{kLeft + 50 * f} << std::vector{f};
  // Frames written for a stretch push the ones after it along: the line is the repaired
  // stream's, 104 frames long here.
  const double g = kLine / 104;
  QTest::newRow("after a loss") << std::vector{stretchAt(10, 5), stretchAt(64, 1)}
                                << std::int64_t{100} << std::int64_t{4}
                                << std::vector{kLeft + 10 * g, kLeft + 64 * g}
                                << std::vector{5 * g, g};
  // The line is 528 pixels for 1,000,000 frames: a one-frame stretch still gets a pixel, and
  // one in the last frame stays on the line.
  QTest::newRow("thin and last") << std::vector{stretchAt(500000, 1), stretchAt(999999, 1)}
                                 << std::int64_t{1000000} << std::int64_t{0}
                                 << std::vector{kLeft + 500000 * kLine / 1000000,
                                                kLeft + kLine - 1.0}
                                 << std::vector{1.0, 1.0};
}

void DamageMapTest::marksSitWhereTheirFramesAre() {
  QFETCH(std::vector<DamagedStretch>, stretches);
  QFETCH(std::int64_t, frames);
  QFETCH(std::int64_t, added);
  QFETCH(std::vector<double>, xs);
  QFETCH(std::vector<double>, widths);
  const DamagedStream stream{frames, added, 48000, 1536};

  const tolvane::map::Picture p = tolvane::map::layOut(stretches, stream, 600, 160);

  QCOMPARE(p.marks.size(), stretches.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    QCOMPARE(p.marks[i].stretch, i);
    QVERIFY2(std::abs(p.marks[i].x - xs[i]) < 1e-6, qPrintable(QString::number(p.marks[i].x)));
    QVERIFY2(std::abs(p.marks[i].width - widths[i]) < 1e-6,
             qPrintable(QString::number(p.marks[i].width)));
  }
}

void DamageMapTest::ticksAndTotals() {
  // Two hours at 48 kHz: 225,000 frames; 528 pixels hold six labels, so ticks every half hour.
  const DamagedStream stream{225000, 3, 48000, 1536};
  const std::vector stretches{stretchAt(999, 2), stretchAt(90000, 3)};
  const tolvane::map::Picture p = tolvane::map::layOut(stretches, stream, 600, 160);
  std::vector<std::string> labels;
  for (const auto& t : p.ticks) labels.push_back(t.label);
  QCOMPARE(labels,
           (std::vector<std::string>{"00:00:00", "00:30:00", "01:00:00", "01:30:00", "02:00:00"}));
  QCOMPARE(p.ticks[2].x, kLeft + kLine * (3600 / 0.032) / 225003);
  QCOMPARE(p.totals, (std::vector<std::string>{"Stretches: 2", "Frames replaced: 5",
                                               "Frames added: 3", "Damaged time: 00:00:00.160"}));
  QCOMPARE(tolvane::map::clockText(3600 * 27 + 61.9), std::string("27:01:01"));

  // Without a rate the line counts frames, and the damaged time is not made up.
  const tolvane::map::Picture frames =
      tolvane::map::layOut(stretches, {225000, 3, 0, 1536}, 600, 160);
  QCOMPARE(frames.ticks[1].label, std::string("frame 50000"));
  QCOMPARE(frames.totals.back(), std::string("Damaged time: unknown"));
}

void DamageMapTest::svgIsXmlWithOneMarkPerStretch() {
  const std::vector stretches{stretchAt(2, 1, "Bad frame #3 at address 3072 <&> \"odd\" 'name'"),
                              stretchAt(39, 2), stretchAt(41, 1, "Bad frame #41")};
  const tolvane::map::Picture p = tolvane::map::layOut(stretches, kStream, 600, 160);
  const std::string svg = tolvane::map::toSvg(p, stretches);

  QXmlStreamReader xml(QByteArray::fromStdString(svg));
  QStringList titles;
  std::vector<double> xs;
  bool inMark = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == QLatin1String("svg"))
      QCOMPARE(xml.namespaceUri().toString(), QString("http://www.w3.org/2000/svg"));
    if (xml.isStartElement() && xml.name() == QLatin1String("rect") &&
        xml.attributes().value("class") == QLatin1String("mark")) {
      inMark = true;
      xs.push_back(xml.attributes().value("x").toDouble());
    }
    if (inMark && xml.isStartElement() && xml.name() == QLatin1String("title")) {
      titles << xml.readElementText();
      inMark = false;
    }
  }
  QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
  QCOMPARE(titles, (QStringList{QString::fromStdString(stretches[0].line), "Bad frame #40",
                                "Bad frame #41"}));
  QCOMPARE(xs.size(), p.marks.size());
  for (std::size_t i = 0; i < xs.size(); ++i) QVERIFY(std::abs(xs[i] - p.marks[i].x) < 0.01);
}

void DamageMapTest::viewFindsTheMarkUnderThePointer() {
  tolvane::ui::TDamageMapView view(nullptr);
  view.resize(600, 160);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  QVERIFY(!view.markAt({20, 30}));  // no run yet
  // Frame 51's mark spans 300 to 305.68; frame 53's, two frames on, 311.36 to 317.04.
  view.setRun({stretchAt(50, 1), stretchAt(52, 1)}, kStream);
  struct Case {
    QPoint at;
    std::optional<std::size_t> mark;
  };
  const Case cases[] = {
      {{302, 30}, 0},
      {{299, 30}, 0},
      {{312, 20}, 1},
      {{310, 30}, 1},
      {{308, 30}, std::nullopt},  // more than a pixel and a half from either
      {{290, 30}, std::nullopt},
      {{302, 60}, std::nullopt},
      {{302, 10}, std::nullopt},
  };
  for (const Case& c : cases)
    QVERIFY2(view.markAt(c.at) == c.mark,
             qPrintable(QString("at %1,%2").arg(c.at.x()).arg(c.at.y())));

  std::optional<std::size_t> clicked;
  view.onMarkClicked = [&](std::size_t s) { clicked = s; };
  QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, {313, 30});
  QCOMPARE(clicked, std::optional<std::size_t>(1));
}

QTEST_MAIN(DamageMapTest)
#include "damage_map_test.moc"
