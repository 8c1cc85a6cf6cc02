// The runner's steps for the tools that report their progress and their results as lines.
#include <QProgressBar>
#include <QRegularExpression>

#include "app/Unit1.h"
#include "jobs/runner/jobrunner.h"
#include "services/process.h"
#include "ui/logpane.h"

namespace brelvane::jobs {

namespace {

// Splits what a tool prints into whole lines: a read may end inside a line.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(const QString&)> line) : line_(std::move(line)) {}
  void add(const QString& chunk) {
    pending_ += chunk;
    qsizetype start = 0;
    for (qsizetype nl; (nl = pending_.indexOf('\n', start)) >= 0; start = nl + 1)
      line_(pending_.mid(start, nl - start));
    pending_.remove(0, start);
  }
  void finish() {
    if (!pending_.isEmpty()) line_(pending_);
    pending_.clear();
  }

 private:
  std::function<void(const QString&)> line_;
  QString pending_;
};

}  // namespace

bool JobRunner::runWithProgress(const QString& program, const QString& arguments, QProgressBar* gauge) {
  static const QRegularExpression progress("^progress: (\\d{1,3})%$");
  QStringList batch;  // the lines of one read go to the pane in one edit
  LineSplitter lines([&](const QString& line) {
    if (line.trimmed().isEmpty()) return;
    const auto m = progress.match(line.trimmed());
    if (m.hasMatch())
      gauge->setValue(std::min(m.captured(1).toInt(), 100));
    else
      batch << line;
  });
  const auto flush = [&] {
    if (!batch.isEmpty()) addLine(form_.Memo1, batch.join('\n'));
    batch.clear();
  };
  int exitCode = -1;
  const QString reason = RunCaptured(
      program, arguments,
      [&](const QString& chunk) {
        lines.add(chunk);
        flush();
      },
      &exitCode);
  lines.finish();
  flush();
  addToolError(form_.Memo1, reason);
  return reason.isEmpty() && exitCode == 0;
}

QString JobRunner::runQuiet(const QString& program, const QString& arguments) {
  QString text;
  int exitCode = -1;
  const QString reason = RunCaptured(
      program, arguments, [&](const QString& chunk) { text += chunk + '\n'; }, &exitCode);
  if (!reason.isEmpty() || exitCode != 0) {
    addToolError(form_.Memo1, reason);
    return {};
  }
  return text;
}

}  // namespace brelvane::jobs
