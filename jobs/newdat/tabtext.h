#pragma once
// What the "System.New.Dat" tab's handlers share beyond the services.
#include <QString>

namespace brelvane::newdat {

// The transfer list is known by its name in any letter case, as the platform the program
// comes from takes file names; the list is then used under the name it has on disk.
inline const QString kTransferList = QStringLiteral("system.transfer.list");
inline bool isTransferList(const QString& fileName) {
  return fileName.compare(kTransferList, Qt::CaseInsensitive) == 0;
}

}  // namespace brelvane::newdat
