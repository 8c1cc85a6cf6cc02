/*
 * Picks, measures, deletes and renames folders and files on behalf of the jobs. Paths arrive in
 * Windows style and go through nativePath first; the recursive helpers then work on the names the
 * directory iterator gives them. Failures show as a return value or not at all, since the file
 * system calls use error codes instead of exceptions.
 */
#include "services/folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <QFile>
#include <filesystem>

#include "services/paths.h"
#include "services/process.h"
#include "services/prompts.h"

namespace brelvane {

namespace fs = std::filesystem;

namespace {
fs::path toPath(const QString& p) { return fs::path(QFile::encodeName(nativePath(p)).toStdString()); }

// Adds up lstat sizes, so a link counts with the length of its target path and folders add nothing
// themselves. A 100-byte file, plus a subfolder with a 50-byte file and a link to a 7-character
// path, gives 157. Entries that cannot be read are left out.
int64_t sizeBelow(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      total += sizeBelow(it->path());
    } else {
      struct stat s {};
      if (::lstat(it->path().c_str(), &s) == 0) total += s.st_size;
    }
  }
  return total;
}

// Works from the inside out, because a folder can only be removed once it is empty. A link to a
// folder is no directory by symlink_status, so the link goes and its target stays.
void deleteBelow(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec)))
      deleteBelow(it->path());
    else
      fs::remove(it->path(), sec);
  }
  fs::remove(dir, ec);  // fails, silently, when something inside stayed
}
}  // namespace

bool SelectFolder(Prompts& prompts, QString& folder, const QString& title) {
  QString chosen;
  // The caller's folder is left untouched when nothing was chosen.
  if (!prompts.selectFolder(title, chosen) || chosen.isEmpty()) return false;
  folder = chosen;
  return true;
}

int64_t AddFolderSize(const QString& folder) {
  std::error_code ec;
  const fs::path p = toPath(folder);
  if (!fs::is_directory(fs::symlink_status(p, ec))) return 0;
  return sizeBelow(p);
}

void DeleteFolderTree(const QString& folder) {
  std::error_code ec;
  const fs::path p = toPath(folder);
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  // A large tree takes minutes on a busy disk; the window must not freeze meanwhile.
  waitAside([p] { deleteBelow(p); });
}

bool ShellRename(const QString& oldPath, const QString& newPath) {
  const QByteArray from = QFile::encodeName(nativePath(oldPath));
  // Only the separators of the target are changed. nativePath would match a new name "System" to
  // an existing "system", and a change of letter case alone would then fail.
  QString to = newPath;
  to.replace('\\', '/');
  return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                     RENAME_NOREPLACE) == 0;
}

int64_t measureFile(const QString& file) {
  struct stat s {};
  const QByteArray name = QFile::encodeName(nativePath(file));
  // stat follows a link, so a linked image is measured by its target; anything but a regular file
  // gives -1.
  if (::stat(name.constData(), &s) != 0 || !S_ISREG(s.st_mode)) return -1;
  return s.st_size;
}

}  // namespace brelvane
