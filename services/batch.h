#pragma once
// Batch scripts: written from the script buffer, run by our own small interpreter (no shell
// is ever involved, so no path can turn into a command), then deleted.
#include <QString>
#include <QStringList>

namespace brelvane {

// A job's script: "@echo off", then the lines.
QStringList batchScript(const QStringList& lines);

// Writes batchScript(lines) to the batch file with CRLF line ends, always replacing a file
// left behind by an interrupted run (so only the lines this job wrote can run). Throws
// HandlerError when it cannot be written.
void writeBatchFile(const QString& batchName, const QStringList& lines);

// Deletes the batch file if it exists.
void deleteBatchFile(const QString& batchName);

// Runs the lines of a batch file as the command interpreter would for the shapes the jobs
// write: "@echo off", "echo TEXT >> FILE", "ren A B" (never replaces), and
// "PROGRAM ARGS [>> FILE | > FILE] [2<&1]". Any other line fails as the interpreter's would,
// with its message written where the line's errors go. Returns the last error line that no
// file took (a tool's own, or the interpreter's), as RunAndWait does.
QString runBatchFile(const QString& batchName);

}  // namespace brelvane
