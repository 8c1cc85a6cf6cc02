#include "jobs/runner/filestamp.h"

#include <sys/stat.h>

#include <QFile>

#include "services/paths.h"

namespace brelvane::jobs {

FileStamp::FileStamp(const QString& file) {
  struct stat s {};
  if (::stat(QFile::encodeName(nativePath(file)).constData(), &s) != 0 || !S_ISREG(s.st_mode)) return;
  exists = true;
  device = s.st_dev;
  inode = s.st_ino;
  size = s.st_size;
  modifiedNs = int64_t{s.st_mtim.tv_sec} * 1000000000 + s.st_mtim.tv_nsec;
}

bool FileStamp::sameFile(const FileStamp& other) const {
  // A rename keeps all of these, so a file renamed into place still counts as the same.
  return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
         modifiedNs == other.modifiedNs;
}

}  // namespace brelvane::jobs
