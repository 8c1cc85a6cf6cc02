/*
 * Cuts paths at their last separator, turns byte counts into text, and checks paths and files
 * before a job uses them.
 */
#include "services/pathtext.h"

#include <QFileInfo>

#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"

namespace brelvane {

namespace {
bool isSeparator(QChar c) {
#ifdef Q_OS_WIN
  // The colon counts too, so on Windows "C:x.img" splits into "C:" and "x.img".
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

int lastSeparator(const QString& path) {
  for (int i = path.size() - 1; i >= 0; --i)
    if (isSeparator(path[i])) return i;
  // Both callers add 1, so -1 becomes 0: a bare name is all file name and its folder part is
  // empty.
  return -1;
}
}  // namespace

QString fileNamePart(const QString& path) { return path.mid(lastSeparator(path) + 1); }

QString folderPart(const QString& path) { return path.left(lastSeparator(path) + 1); }

QString megabytes(int64_t bytes) { return QString::number(bytes / 1048576); }

int64_t measureOrFail(const QString& file) {
  const int64_t bytes = measureFile(file);
  // Only a negative size means failure; an empty file passes with 0. QFileInfo is consulted
  // afterwards, just to choose the wording.
  if (bytes < 0) {
    const QFileInfo info(nativePath(file));
    raiseError("Cannot open file \"" + file + "\". " +
               (info.exists() ? "It is not a regular file." : "The file does not exist."));
  }
  return bytes;
}

bool fitsCommandLine(const QString& path) {
  for (const QChar c : path) {
    if (c == '"' || c == '\n' || c == '\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      return false;
#ifndef Q_OS_WIN
    if (c == '\\') return false;
#endif
  }
  return true;
}

QString unfitPathMessage(const QString& path) {
  return "The path \"" + path +
         "\" cannot be passed to the tools: it holds a double quote, a backslash or a line break. "
         "Rename it, then choose it again.";
}

}  // namespace brelvane
