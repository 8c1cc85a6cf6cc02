#pragma once
// The program's own pictures, drawn by ui/pictures/draw.sh and built into the executable.
#include <QIcon>
#include <QPixmap>

namespace brelvane {

QIcon programIcon();    // 16, 32, 48, 128 and 256 pixels
QIcon startPicture();   // 16 x 16, the START buttons
QIcon browsePicture();  // 16 x 16, the Browse buttons
QPixmap builtInLogo();  // 193 x 54, transparent around the drawing

}  // namespace brelvane
