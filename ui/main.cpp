// The window program's entry: everything it does at start-up lives with the main window.
#include "ui/unit1.h"

int main(int argc, char* argv[]) { return tolvane::ui::runApplication(argc, argv); }
