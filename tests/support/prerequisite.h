// What a test needs from the machine beyond the build (ffmpeg, /dev/full, sysfs). Where
// it is missing a developer's run skips the test; CI installs and provides everything, so
// there a missing prerequisite is a broken setup, and the test fails instead of passing
// for a check that never ran.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::test {

inline bool prerequisitesRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace tolvane::test

// Ends the test at once when available is false: a failure under CI=true, else a skip.
#define REQUIRE_PREREQUISITE(available, what)                                 \
  do {                                                                        \
    if (!(available)) {                                                       \
      if (::tolvane::test::prerequisitesRequired())                           \
        FAIL() << (what) << " is missing, and CI=true needs every check run"; \
      GTEST_SKIP() << (what) << " is missing";                                \
    }                                                                         \
  } while (0)
