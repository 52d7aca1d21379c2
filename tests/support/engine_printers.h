// How the engine's enums read in the test log; without these gtest prints their bytes.
#pragma once

#include <ostream>

#include "engine/run/run_context.h"
#include "engine/run/sinks.h"

namespace tolvane::engine {

inline void PrintTo(ReplaceMode mode, std::ostream* os) {
  *os << (mode == ReplaceMode::Silence ? "silence" : "previous frame");
}

inline void PrintTo(Answer answer, std::ostream* os) {
  *os << (answer == Answer::Yes ? "yes" : "no");
}

}  // namespace tolvane::engine
