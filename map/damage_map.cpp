/*
 * Turns a list of damaged stretches and the stream they came from into a flat picture description,
 * then renders that description as SVG text. layOut computes every position: the time line box,
 * one mark per stretch scaled by frame count, ticks at readable steps, and the totals lines. toSvg
 * only prints those numbers, escaping every text it emits, so a window painting the same Picture
 * shows the same map.
 */
#include "map/damage_map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "engine/run/audio_time.h"

namespace tolvane::map {
namespace {

// Wide enough for half a tick label, which is centred on its tick at either end of the line.
constexpr double kMargin = 36;
constexpr double kLineTop = 16;
constexpr double kLineHeight = 32;
constexpr double kTickLength = 4;
constexpr double kTickLabelGap = 14;
constexpr double kTotalsGap = 30;
constexpr double kTotalsSpacing = 16;
// Tick labels need about this much room each.
constexpr double kTickRoom = 80;

// Seconds between ticks that a reader counts in easily.
constexpr std::array<double, 16> kSecondSteps = {1,   2,   5,   10,   15,   30,   60,    120,
                                                 300, 600, 900, 1800, 3600, 7200, 10800, 21600};

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Replaces the five characters XML treats specially, so labels and log lines can stand in both
// element text and attributes.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Zero when either the rate or the samples per frame is unknown; 1536 samples at 48000 Hz gives
// 0.032 s.
double secondsPerFrame(const engine::DamagedStream& stream) {
  if (stream.sampleRate <= 0 || stream.samplesPerFrame <= 0) return 0;
  return static_cast<double>(stream.samplesPerFrame) / stream.sampleRate;
}

}  // namespace

Totals totalsOf(const std::vector<engine::DamagedStretch>& stretches,
                const engine::DamagedStream& stream) {
  Totals t;
  t.stretches = static_cast<std::int64_t>(stretches.size());
  for (const engine::DamagedStretch& s : stretches) t.framesReplaced += s.frames;
  t.framesAdded = stream.addedFrames;
  // With no rate the factor is 0, so damagedSeconds stays 0.
  t.damagedSeconds = static_cast<double>(t.framesReplaced) * secondsPerFrame(stream);
  return t;
}

std::string clockText(double seconds) {
  // Negative input counts as 0 and fractions are dropped: 3725.9 gives "01:02:05".
  const auto whole = static_cast<long long>(std::floor(std::max(seconds, 0.0)));
  char text[40];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                whole % 60);
  return text;
}

Picture layOut(const std::vector<engine::DamagedStretch>& stretches,
               const engine::DamagedStream& stream, int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.lineLeft = kMargin;
  p.lineTop = kLineTop;
  // At the opening width of 560 the line is 488 wide; the floor of 1 keeps a narrow picture from a
  // zero or negative width.
  p.lineWidth = std::max(1.0, width - 2 * kMargin);
  p.lineHeight = kLineHeight;
  // Labels sit below the tick: 16 + 32 + 4 + 14 = 66, and the totals start 30 lower, at 96.
  p.tickLabelTop = kLineTop + kLineHeight + kTickLength + kTickLabelGap;
  p.totalsTop = p.tickLabelTop + kTotalsGap;
  p.totalsSpacing = kTotalsSpacing;

  // The repaired stream's frames: every entry one frame, less the entries of each stretch,
  // plus what was written in its place.
  std::int64_t total = stream.frames + stream.addedFrames;
  std::vector<std::int64_t> starts;
  for (const engine::DamagedStretch& s : stretches) {
    starts.push_back(s.position);
    // A stretch reaching past the counted frames stretches the scale to hold it.
    total = std::max(total, s.position + s.frames);
  }
  // At least one frame, so perFrame stays finite for an empty stream.
  total = std::max<std::int64_t>(total, 1);
  const double perFrame = p.lineWidth / static_cast<double>(total);
  const double right = p.lineLeft + p.lineWidth;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    Mark m;
    m.stretch = i;
    m.width = std::max(1.0, static_cast<double>(stretches[i].frames) * perFrame);
    // Clamped so that a mark at the very end stays inside the box instead of sticking out on the
    // right.
    m.x = std::min(p.lineLeft + static_cast<double>(starts[i]) * perFrame, right - m.width);
    p.marks.push_back(m);
  }

  // Ticks in time when the rate is known, else in frames.
  const double frameSeconds = secondsPerFrame(stream);
  // At 488 wide this allows floor(488 / 80) = 6 ticks.
  const double maxTicks = std::max(1.0, std::floor(p.lineWidth / kTickRoom));
  if (frameSeconds > 0) {
    const double duration = static_cast<double>(total) * frameSeconds;
    // Starting from the largest step covers durations the table cannot; the doubling below then
    // keeps the count within maxTicks.
    double step = kSecondSteps.back();
    for (const double s : kSecondSteps) {
      // The first step giving no more than maxTicks ticks wins: a 1000 s stream skips 120 (8.3
      // ticks) and takes 300, ticking at 0, 300, 600 and 900 s.
      if (duration / s <= maxTicks) {
        step = s;
        break;
      }
    }
    while (duration / step > maxTicks) step *= 2;
    for (double t = 0; t <= duration; t += step)
      p.ticks.push_back({p.lineLeft + t / frameSeconds * perFrame, clockText(t)});
  } else {
    double step = 1;
    // Steps run 1, 2, 5, 10, 20, 50 and so on: a leading digit of 2 grows by 2.5, any other by 2.
    // For 1000 frames and 6 ticks it stops at 200, ticking from 0 to 1000 every 200.
    while (static_cast<double>(total) / step > maxTicks) {
      const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
      step *= mantissa == 2 ? 2.5 : 2;
    }
    for (double f = 0; f <= static_cast<double>(total); f += step)
      p.ticks.push_back({p.lineLeft + f * perFrame, "frame " + number(f)});
  }

  const Totals t = totalsOf(stretches, stream);
  // Read as the log reads it.
  const engine::FrameClock clock{stream.sampleRate, stream.samplesPerFrame};
  // The damaged time is worded by the same clock as the log, and reads "unknown" when that clock
  // lacks a rate.
  p.totals = {"Stretches: " + std::to_string(t.stretches),
              "Frames replaced: " + std::to_string(t.framesReplaced),
              "Frames added: " + std::to_string(t.framesAdded),
              "Damaged time: " + (clock.known() ? clock.text(t.framesReplaced) : "unknown")};
  return p;
}

std::string toSvg(const Picture& p, const std::vector<engine::DamagedStretch>& stretches) {
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(p.width) + "\" height=\"" +
         number(p.height) + "\" viewBox=\"0 0 " + number(p.width) + " " + number(p.height) +
         "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<rect class=\"timeline\" x=\"" + number(p.lineLeft) + "\" y=\"" + number(p.lineTop) +
         "\" width=\"" + number(p.lineWidth) + "\" height=\"" + number(p.lineHeight) +
         "\" fill=\"#dff0df\" stroke=\"#808080\"/>\n";
  svg += "<g class=\"ticks\" stroke=\"#404040\">\n";
  const double tickTop = p.lineTop + p.lineHeight;
  for (const Tick& t : p.ticks) {
    svg += "<line x1=\"" + number(t.x) + "\" y1=\"" + number(tickTop) + "\" x2=\"" + number(t.x) +
           "\" y2=\"" + number(tickTop + kTickLength) + "\"/>\n";
    svg += "<text x=\"" + number(t.x) + "\" y=\"" + number(p.tickLabelTop) +
           "\" stroke=\"none\" text-anchor=\"middle\">" + escaped(t.label) + "</text>\n";
  }
  svg += "</g>\n<g class=\"marks\" fill=\"#d00000\">\n";
  for (const Mark& m : p.marks) {
    // A mark whose index falls outside stretches gets an empty title instead of reading out of
    // bounds.
    svg += "<rect class=\"mark\" x=\"" + number(m.x) + "\" y=\"" + number(p.lineTop) +
           "\" width=\"" + number(m.width) + "\" height=\"" + number(p.lineHeight) + "\"><title>" +
           escaped(m.stretch < stretches.size() ? stretches[m.stretch].line : std::string()) +
           "</title></rect>\n";
  }
  svg += "</g>\n<g class=\"totals\">\n";
  // Each totals line sits totalsSpacing below the one before: 96, 112, 128 and 144 for the four
  // lines layOut makes.
  for (std::size_t i = 0; i < p.totals.size(); ++i) {
    svg += "<text x=\"" + number(p.lineLeft) + "\" y=\"" +
           number(p.totalsTop + static_cast<double>(i) * p.totalsSpacing) + "\">" +
           escaped(p.totals[i]) + "</text>\n";
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

}  // namespace tolvane::map
