// The version text the windows show: the main window's caption and the about window's
// first line, so that the two can never disagree.
#pragma once

#include <QString>

namespace tolvane::ui {

inline QString versionText() { return QStringLiteral("Tolvane ver. 1.2 build 1"); }

}  // namespace tolvane::ui
