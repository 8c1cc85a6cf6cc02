#pragma once
// Paths and sizes as the jobs show them and write them into command lines.
#include <QString>
#include <cstdint>

namespace brelvane {

// Everything after the last path separator, and everything up to and including it.
QString fileNamePart(const QString& path);
QString folderPart(const QString& path);

// Whole megabytes, truncated, as the size boxes show them.
QString megabytes(int64_t bytes);

// The size of a file in bytes; throws HandlerError naming the file when it cannot be
// measured. The file is never opened: a FIFO would block the window.
int64_t measureOrFail(const QString& file);

// Whether a path can stand inside double quotes on a command line and still name the same
// file: no double quote, no line break, and (outside Windows) no backslash, which the
// command line layer reads as a separator.
bool fitsCommandLine(const QString& path);
QString unfitPathMessage(const QString& path);

}  // namespace brelvane
