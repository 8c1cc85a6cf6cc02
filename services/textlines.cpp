/*
 * Loads a whole file at once, decodes it as UTF-8 and cuts it into lines.
 */
#include "services/textlines.h"

#include <QFile>
#include <QRegularExpression>

#include "services/errors.h"
#include "services/paths.h"

namespace brelvane {

QStringList readLines(const QString& file) {
  QFile f(nativePath(file));
  if (!f.open(QIODevice::ReadOnly)) raiseError("Cannot open file \"" + file + "\". " + f.errorString());
  const QString text = QString::fromUtf8(f.readAll());
  // Splitting an empty text would give one empty line instead of none.
  if (text.isEmpty()) return {};
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
  QStringList lines = text.split(lineBreak);
  // "a\nb\n" splits into "a", "b" and ""; the last piece is no line.
  if (text.endsWith('\n') || text.endsWith('\r')) lines.removeLast();
  return lines;
}

}  // namespace brelvane
