// The window program's entry: apart from guarding the standard descriptors, everything it
// does at start-up lives with the main window.
#include "engine/io/standard_descriptors.h"
#include "ui/unit1.h"

int main(int argc, char* argv[]) {
  // Before Qt opens anything, so that no file of a run can take a standard descriptor's number.
  if (!tolvane::engine::openClosedStandardDescriptors()) return 2;
  return tolvane::ui::runApplication(argc, argv);
}
