/*
 * Treats a LogView as a list of lines for code that reports progress, and mirrors a job's script
 * into a text buffer before writing the batch file.
 */
#include "ui/logpane.h"

#include <QPlainTextEdit>
#include <QScrollBar>

#include "services/batch.h"
#include "ui/logview.h"

namespace brelvane {

void addLine(LogView* memo, const QString& text) { memo->appendPlainText(text); }

void addToolError(LogView* memo, const QString& errorLine) {
  if (!errorLine.isEmpty()) addLine(memo, errorLine);
}

// A cleared view still holds one blank line, so the block count alone would give 1.
int lineCount(LogView* memo) { return memo->isEmpty() ? 0 : memo->blockCount(); }

void deleteLine(LogView* memo, int index) {
  if (index < 0 || index >= lineCount(memo)) return;
  memo->removeLine(index);
}

// On an empty pane the index becomes -1, which deleteLine ignores.
void deleteLastLine(LogView* memo) { deleteLine(memo, lineCount(memo) - 1); }

void setLines(LogView* memo, const QStringList& lines) {
  memo->setPlainText(lines.join('\n'));
  memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
}

void verticalScrollBarOnly(LogView* memo) {
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

LineSink paneSink(LogView* memo) {
  // The sink keeps a bare pointer, so the pane must outlive it.
  return [memo](const QString& lines) { memo->appendPlainText(lines); };
}

void writeScript(QPlainTextEdit* scriptBuffer, const QString& batchName, const QStringList& lines) {
  scriptBuffer->clear();
  // The buffer shows the output of batchScript, while writeBatchFile is handed the original lines.
  for (const QString& l : batchScript(lines)) scriptBuffer->appendPlainText(l);
  writeBatchFile(batchName, lines);
}

}  // namespace brelvane
