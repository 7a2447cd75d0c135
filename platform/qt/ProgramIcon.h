#pragma once
// The program's icon (dist/icons/tessaro.svg, rendered to PNG sizes at build
// time and built into the program), for the windows' title bars and task
// lists.

#include <QIcon>

namespace platform::qt {

QIcon programIcon();

}  // namespace platform::qt
