#include "ui/logpane.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "services/batch.h"

namespace brelvane {

void addLine(QPlainTextEdit* memo, const QString& text) {
  if (memo->document()->isEmpty())
    memo->setPlainText(text);
  else
    memo->appendPlainText(text);
}

void addToolError(QPlainTextEdit* memo, const QString& errorLine) {
  if (!errorLine.isEmpty()) addLine(memo, errorLine);
}

int lineCount(QPlainTextEdit* memo) {
  return memo->document()->isEmpty() ? 0 : memo->document()->blockCount();
}

void deleteLine(QPlainTextEdit* memo, int index) {
  QTextDocument* doc = memo->document();
  const int count = lineCount(memo);
  if (index < 0 || index >= count) return;
  if (count == 1) {
    memo->clear();
    return;
  }
  const QTextBlock block = doc->findBlockByNumber(index);
  QTextCursor cursor(doc);
  if (index == count - 1) {
    // The last line goes with the line break before it.
    cursor.setPosition(block.position() - 1);
    cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
  } else {
    cursor.setPosition(block.position());
    cursor.setPosition(block.next().position(), QTextCursor::KeepAnchor);
  }
  cursor.removeSelectedText();
}

void deleteLastLine(QPlainTextEdit* memo) { deleteLine(memo, lineCount(memo) - 1); }

void setLines(QPlainTextEdit* memo, const QStringList& lines) {
  memo->setPlainText(lines.join('\n'));
  memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
}

void verticalScrollBarOnly(QPlainTextEdit* memo) {
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

LineSink paneSink(QPlainTextEdit* memo) {
  return [memo](const QString& lines) { memo->appendPlainText(lines); };
}

void writeScript(QPlainTextEdit* scriptBuffer, const QString& batchName, const QStringList& lines) {
  scriptBuffer->clear();
  for (const QString& l : batchScript(lines)) scriptBuffer->appendPlainText(l);
  writeBatchFile(batchName, lines);
}

}  // namespace brelvane
