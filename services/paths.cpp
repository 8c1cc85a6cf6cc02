/*
 * Turns the paths the jobs write into names that exist on a disk where letter case matters, and
 * answers whether a file or folder is there. nativePath does the matching for the existence
 * checks, while entryNamed looks up a single name in a folder given as it is. Relative paths
 * depend on the working directory at the time of the call.
 */
#include "services/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace brelvane {

QString nativePath(const QString& windowsPath) {
  QString p = windowsPath;
  p.replace('\\', '/');
  if (p.isEmpty() || QFileInfo::exists(p)) return p;
  const bool absolute = p.startsWith('/');
  const QStringList parts = p.split('/', Qt::SkipEmptyParts);
  QString current = absolute ? QStringLiteral("/") : QString();
  // Each part is matched inside the folder found so far: if the disk holds bin/tool.exe,
  // "Bin\Tool.exe" becomes "bin" and then "bin/tool.exe". A part without a match stays as written,
  // so the path of a file yet to be created still comes through.
  for (int i = 0; i < parts.size(); ++i) {
    const QString& part = parts[i];
    QString base = current.isEmpty() ? QStringLiteral(".") : current;
    QString exact =
        current.isEmpty() ? part : (current.endsWith('/') ? current + part : current + '/' + part);
    if (part != "." && part != ".." && !QFileInfo::exists(exact)) {
      const QStringList entries =
          QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
      for (const QString& e : entries) {
        if (e.compare(part, Qt::CaseInsensitive) == 0) {
          exact = current.isEmpty() ? e : (current.endsWith('/') ? current + e : current + '/' + e);
          break;
        }
      }
    }
    current = exact;
  }
  if (p.endsWith('/') && !current.endsWith('/')) current += '/';
  return current;
}

namespace {
QString g_programFolderOverride;
}

void overrideProgramFolder(const QString& folder) { g_programFolderOverride = folder; }

QString programFolder() {
  QString dir =
      g_programFolderOverride.isEmpty() ? QCoreApplication::applicationDirPath() : g_programFolderOverride;
  // Callers append names directly, as in path + "system", and so depend on this separator.
  if (!dir.endsWith('/')) dir += '/';
  return dir;
}

QString entryNamed(const QString& folder, const QString& name) {
  const QString base = folder.endsWith('/') ? folder : folder + '/';
  // The exact spelling wins when several entries differ only in letter case.
  if (QFileInfo::exists(base + name)) return base + name;
  const QStringList entries =
      QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& e : entries)
    if (e.compare(name, Qt::CaseInsensitive) == 0) return base + e;
  return {};
}

bool fileExists(const QString& windowsPath) {
  QFileInfo info(nativePath(windowsPath));
  // exists() follows links, so a link whose target is gone counts as missing.
  return info.exists() && !info.isDir();
}

bool folderExists(const QString& windowsPath) { return QFileInfo(nativePath(windowsPath)).isDir(); }

}  // namespace brelvane
