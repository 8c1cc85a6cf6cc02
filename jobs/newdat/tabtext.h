#pragma once
// Small pieces the "System.New.Dat" tab's handlers share: the log pane's lines, path parts,
// sizes as the size box shows them, and what a batch line can carry.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

class QPlainTextEdit;

namespace brelvane::newdat {

// The log pane as a list of lines: an empty pane holds no line.
void addLine(QPlainTextEdit* memo, const QString& text);
void deleteLine(QPlainTextEdit* memo, int index);
void deleteLastLine(QPlainTextEdit* memo);
int lineCount(QPlainTextEdit* memo);
void setLines(QPlainTextEdit* memo, const QStringList& lines);
// Drops the horizontal scroll bar and always shows the vertical one.
void verticalScrollBarOnly(QPlainTextEdit* memo);

// The lines of a text file (CR LF or LF); a final line break ends the last line.
QStringList readLines(const QString& file);

// Everything after the last path separator, and everything up to and including it.
QString fileNamePart(const QString& path);
QString folderPart(const QString& path);

// Whole megabytes, truncated, as the size boxes show them.
QString megabytes(int64_t bytes);

// The size of a file in bytes; throws HandlerError naming the file when it cannot be read.
int64_t measureOrFail(const QString& file);

// Whether the path can stand inside double quotes on a batch line and still name the same
// file: no double quote, no line break, and (outside Windows) no backslash, which the
// batch layer reads as a separator.
bool fitsBatchLine(const QString& path);
QString unfitPathMessage(const QString& path);

// Runs `restore` when the scope is left by an exception: a handler that ends through the
// error report must not leave the tab's buttons disabled or a watcher running.
class OnFailure {
 public:
  explicit OnFailure(std::function<void()> restore);
  ~OnFailure();
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;

 private:
  std::function<void()> restore_;
  int exceptions_;
};

}  // namespace brelvane::newdat
