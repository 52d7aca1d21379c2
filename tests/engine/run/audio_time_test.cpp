// Times in the audio: the text every log line, report and map shares, a frame count's playing
// time at each rate (rounded down, so a stretch never reads as later than it is), and the
// summary's share of damaged time.
#include "engine/run/audio_time.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvane::engine {
namespace {

TEST(ClockTextTest, HoursMinutesSecondsAndMilliseconds) {
  EXPECT_EQ(clockText(0), "00:00:00.000");
  EXPECT_EQ(clockText(3723004), "01:02:03.004");
  EXPECT_EQ(clockText(59999), "00:00:59.999");
  EXPECT_EQ(clockText(360000000), "100:00:00.000");
}

struct ClockCase {
  FrameClock clock;
  std::int64_t frames;
  const char* text;
};

TEST(FrameClockTest, FramesPlayTheirSamplesAtTheirRate) {
  const ClockCase cases[] = {
      {{48000, 1536}, 1, "00:00:00.032"},
      {{48000, 1536}, 1194, "00:00:38.208"},
      {{32000, 1536}, 1, "00:00:00.048"},
      // 34.829 ms a frame: 3 frames are 104.49 ms, shown as the millisecond they began in.
      {{44100, 1536}, 3, "00:00:00.104"},
      {{44100, 1536}, 1000, "00:00:34.829"},
      // An E-AC-3 slot of one block plays 256 samples.
      {{48000, 256}, 3, "00:00:00.016"},
      {{48000, 1536}, 210315, "01:52:10.080"},
      // Without a rate, no time is known: nothing rather than a division by zero.
      {{0, 1536}, 5, "00:00:00.000"},
  };
  for (const ClockCase& c : cases) {
    EXPECT_EQ(c.clock.text(c.frames), c.text) << c.clock.sampleRate << " Hz, " << c.frames;
    EXPECT_NEAR(c.clock.seconds(c.frames),
                c.clock.known() ? static_cast<double>(c.frames * c.clock.samplesPerFrame) /
                                      static_cast<double>(c.clock.sampleRate)
                                : 0.0,
                1e-9);
  }
}

TEST(FrameClockTest, AnEac3StreamCountsInSlotsOfItsBlocks) {
  RunState state;
  state.sampleRate = 48000;
  EXPECT_EQ(frameClockOf(state).samplesPerFrame, 1536);
  state.eac3.active = true;
  state.eac3.shape.sampleRate = 32000;
  state.eac3.shape.blocks = 2;
  const FrameClock clock = frameClockOf(state);
  EXPECT_EQ(clock.sampleRate, 32000);
  EXPECT_EQ(clock.samplesPerFrame, 512);
}

TEST(DamagedTimeLineTest, GivesTheDamagedShareOfTheRepairedStream) {
  const FrameClock clock{48000, 1536};
  EXPECT_EQ(damagedTimeLine(clock, 42, 210315),
            "Damaged time: 00:00:01.344 of 01:52:10.080 (0.02 %)");
  EXPECT_EQ(damagedTimeLine(clock, 1, 20), "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)");
  EXPECT_EQ(damagedTimeLine(clock, 0, 0), "Damaged time: 00:00:00.000 of 00:00:00.000 (0.00 %)");
}

}  // namespace
}  // namespace tolvane::engine
