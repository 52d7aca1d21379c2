// Compiled with the engine's include paths only, this must fail: the engine may not see
// the command line's headers (nor the window's).
#include "cli/terminal_sinks.h"
#include "engine/run/sinks.h"
