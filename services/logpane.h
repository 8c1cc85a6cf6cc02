#pragma once
// The log pane and the tools' log files as lists of lines.
#include <QString>
#include <QStringList>

class QPlainTextEdit;

namespace brelvane {

// An empty pane holds no line.
void addLine(QPlainTextEdit* memo, const QString& text);
// A failing tool's own reason, as the run routines return it: added when there is one.
void addToolError(QPlainTextEdit* memo, const QString& errorLine);
void deleteLine(QPlainTextEdit* memo, int index);
void deleteLastLine(QPlainTextEdit* memo);
int lineCount(QPlainTextEdit* memo);
// Replaces every line and shows the last.
void setLines(QPlainTextEdit* memo, const QStringList& lines);
// Drops the horizontal scroll bar and always shows the vertical one.
void verticalScrollBarOnly(QPlainTextEdit* memo);

// The lines of a text file (CR LF, LF or CR; a final line break ends the last line and starts
// no new one). Throws HandlerError naming the file when it cannot be read.
QStringList readLines(const QString& file);

}  // namespace brelvane
