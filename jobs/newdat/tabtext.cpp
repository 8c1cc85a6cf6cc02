#include "jobs/newdat/tabtext.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <exception>

#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"

namespace brelvane::newdat {

namespace {
bool isEmptyPane(QPlainTextEdit* memo) { return memo->document()->isEmpty(); }

bool isSeparator(QChar c) {
#ifdef Q_OS_WIN
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

int lastSeparator(const QString& path) {
  for (int i = path.size() - 1; i >= 0; --i)
    if (isSeparator(path[i])) return i;
  return -1;
}
}  // namespace

void addLine(QPlainTextEdit* memo, const QString& text) {
  if (isEmptyPane(memo))
    memo->setPlainText(text);
  else
    memo->appendPlainText(text);
}

int lineCount(QPlainTextEdit* memo) { return isEmptyPane(memo) ? 0 : memo->document()->blockCount(); }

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

QStringList readLines(const QString& file) {
  QFile f(nativePath(file));
  if (!f.open(QIODevice::ReadOnly)) raiseError("Cannot open file \"" + file + "\". " + f.errorString());
  QString text = QString::fromLocal8Bit(f.readAll());
  text.replace("\r\n", "\n");
  if (text.isEmpty()) return {};
  if (text.endsWith('\n')) text.chop(1);
  return text.split('\n');
}

QString fileNamePart(const QString& path) { return path.mid(lastSeparator(path) + 1); }

QString folderPart(const QString& path) { return path.left(lastSeparator(path) + 1); }

QString megabytes(int64_t bytes) { return QString::number(bytes / 1048576); }

int64_t measureOrFail(const QString& file) {
  const int64_t bytes = measureFile(file);
  if (bytes < 0) raiseError("Cannot open file \"" + file + "\".");
  return bytes;
}

bool fitsBatchLine(const QString& path) {
  for (const QChar c : path) {
    if (c == '"' || c == '\n' || c == '\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      return false;
#ifndef Q_OS_WIN
    if (c == '\\') return false;
#endif
  }
  return true;
}

QString unfitPathMessage(const QString& path) {
  return "This path cannot be written into a command line (it holds a double quote, a "
         "backslash or a line break). Please rename it !\n" +
         path;
}

OnFailure::OnFailure(std::function<void()> restore)
    : restore_(std::move(restore)), exceptions_(std::uncaught_exceptions()) {}

OnFailure::~OnFailure() {
  if (std::uncaught_exceptions() > exceptions_) {
    try {
      restore_();
    } catch (...) {
      // Already unwinding; the first error is the one the report shows.
    }
  }
}

}  // namespace brelvane::newdat
