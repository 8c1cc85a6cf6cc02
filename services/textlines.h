#pragma once
// The tools' log files as lists of lines.
#include <QString>
#include <QStringList>

namespace brelvane {

// The lines of a text file (CR LF, LF or CR; a final line break ends the last line and starts
// no new one). Throws HandlerError naming the file when it cannot be read.
QStringList readLines(const QString& file);

}  // namespace brelvane
