#include "ui/pictures.h"

#include <stdexcept>

namespace brelvane {

namespace {
QPixmap load(const QString& name) {
  QPixmap p(":/brelvane/pictures/" + name);
  // The pictures are compiled in; a missing one is a broken build, not a user's problem.
  if (p.isNull()) throw std::logic_error("picture \"" + name.toStdString() + "\" is not built in");
  return p;
}
}  // namespace

QIcon programIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 128, 256}) icon.addPixmap(load(QString("icon-%1.png").arg(size)));
  return icon;
}

QIcon startPicture() { return QIcon(load("start.png")); }

QIcon browsePicture() { return QIcon(load("browse.png")); }

QPixmap builtInLogo() { return load("logo.png"); }

}  // namespace brelvane
