// The version text the windows show: the main window's caption and the about window's
// first line, so that the two can never disagree.
#pragma once

#include <QString>

namespace tolvane::ui {

// The numbers come from project(VERSION) in the top CMakeLists.txt, the one place the
// version is kept (the package takes it from there too): major.minor, and the third
// number as the build.
inline QString versionText() {
  return QStringLiteral("Tolvane ver. " TOLVANE_VERSION_MAJOR_MINOR " build " TOLVANE_BUILD_NUMBER);
}

}  // namespace tolvane::ui
