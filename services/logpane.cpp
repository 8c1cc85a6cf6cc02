/*
 * Edits a text pane as a numbered list of lines and reads text files into such lists. Lines count
 * from 0 and are the document's blocks, with lineCount settling the special case of an empty pane,
 * on which deleteLine and deleteLastLine rely.
 */
#include "services/logpane.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "services/errors.h"
#include "services/paths.h"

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

// An empty document still has one block, so blockCount() alone would report a line that is not
// there.
int lineCount(QPlainTextEdit* memo) { return memo->document()->isEmpty() ? 0 : memo->document()->blockCount(); }

void deleteLine(QPlainTextEdit* memo, int index) {
  QTextDocument* doc = memo->document();
  const int count = lineCount(memo);
  // This also covers deleteLastLine on an empty pane, which passes -1.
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
    // A block's length includes its closing separator, hence the -1. With the lines "ab" and "cd",
    // the last block starts at 3 with length 3, so positions 2 to 5 are removed and "ab" remains.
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
  // setPlainText leaves the view at the top, so the scroll bar is moved afterwards, once its range
  // fits the new text.
  memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
}

void verticalScrollBarOnly(QPlainTextEdit* memo) {
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

QStringList readLines(const QString& file) {
  QFile f(nativePath(file));
  if (!f.open(QIODevice::ReadOnly)) raiseError("Cannot open file \"" + file + "\". " + f.errorString());
  const QString text = QString::fromUtf8(f.readAll());
  // Splitting an empty text would give one empty line instead of none.
  if (text.isEmpty()) return {};
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
  QStringList lines = text.split(lineBreak);
  // A final break leaves an empty piece after it: "a\r\nb\r\n" splits into "a", "b" and "", and
  // the last is dropped. Only one is removed, so a blank line at the end of the file is kept.
  if (text.endsWith('\n') || text.endsWith('\r')) lines.removeLast();
  return lines;
}

}  // namespace brelvane
