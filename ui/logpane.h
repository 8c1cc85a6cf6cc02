#pragma once
// The log pane and the script buffer as lists of lines.
#include <QString>
#include <QStringList>

#include "services/process.h"

class QPlainTextEdit;

namespace brelvane {

class LogView;

// An empty pane holds no line.
void addLine(LogView* memo, const QString& text);
// A failing tool's own reason, as the run routines return it: added when there is one.
void addToolError(LogView* memo, const QString& errorLine);
void deleteLine(LogView* memo, int index);
void deleteLastLine(LogView* memo);
int lineCount(LogView* memo);
// Replaces every line and shows the last.
void setLines(LogView* memo, const QStringList& lines);
// Drops the horizontal scroll bar and always shows the vertical one.
void verticalScrollBarOnly(LogView* memo);

// What a captured program prints, appended to the pane.
LineSink paneSink(LogView* memo);

// Shows the job's script in the script buffer, then writes it as the batch file (see
// writeBatchFile).
void writeScript(QPlainTextEdit* scriptBuffer, const QString& batchName, const QStringList& lines);

}  // namespace brelvane
