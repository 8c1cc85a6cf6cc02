// Which file system a folder was unpacked from, as its metadata file's head records it.
#include <QFile>
#include <QFileInfo>

#include "jobs/system/systemtab.h"

namespace brelvane::systemtab {

bool unpackedFromErofs(const QString& folder) {
  // The records of the source image come right after the header line, before any entry.
  const QString name = folder + "/.brelvane-fsmeta";
  if (QFileInfo(name).isSymLink()) return false;  // the packer refuses it; its message tells why
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return false;
  if (!file.readLine(64).startsWith("brelvane-fsmeta 1")) return false;
  for (int line = 0; line < 2; ++line) {
    const QByteArray record = file.readLine(4096);
    if (record.startsWith("erofs ")) return true;
    if (!record.startsWith("image ")) return false;
  }
  return false;
}

}  // namespace brelvane::systemtab
