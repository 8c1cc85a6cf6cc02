#pragma once

namespace brelvane {

// Gives each font family the window names ("MS Sans Serif", "Comic Sans MS", "Arial",
// "Arial Narrow", "MS Serif") a metric-compatible free stand-in where it is not installed,
// so the controls keep their designed sizes on any desktop. Safe to call more than once.
void installFontStandIns();

}  // namespace brelvane
