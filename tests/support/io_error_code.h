// The code of the input/output failure a piece of code raises, for tests that expect one: a
// failure that does not come, or comes as something else, fails the test where it is checked.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/io/io_error.h"

namespace tolvane::test {

// Runs f and returns the code of the IoError it raises, with its message and the path it
// names in *message and *path when asked; -1, with a test failure, when f returns normally.
// Any other exception passes through, so that the test reports it rather than a missing
// failure.
inline int ioErrorCodeOf(const std::function<void()>& f, std::string* message = nullptr,
                         std::string* path = nullptr) {
  try {
    f();
  } catch (const engine::IoError& e) {
    if (message != nullptr) *message = e.what();
    if (path != nullptr) *path = e.path();
    return e.code();
  }
  ADD_FAILURE() << "no IoError raised";
  return -1;
}

}  // namespace tolvane::test
