#include "ui/fonts.h"

#include <QFont>
#include <QFontDatabase>

namespace brelvane {

void installFontStandIns() {
  // The font database needs the application object, so the first call must come after that is
  // created.
  static bool done = false;
  if (done) return;
  done = true;
  struct StandIn {
    const char* family;
    const char* standIn;
  };
  static const StandIn standIns[] = {
      {"MS Sans Serif", "Liberation Sans"},       {"Arial", "Liberation Sans"},
      {"Arial Narrow", "Liberation Sans Narrow"}, {"Comic Sans MS", "Comic Neue"},
      {"MS Serif", "Liberation Serif"},
  };
  for (const StandIn& s : standIns)
    if (!QFontDatabase::hasFamily(s.family) && QFontDatabase::hasFamily(s.standIn))
      QFont::insertSubstitution(s.family, s.standIn);
}

}  // namespace brelvane
