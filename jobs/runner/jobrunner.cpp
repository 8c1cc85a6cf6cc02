/*
 * Locks a form's controls, runs its tools and puts the form back when the job object goes out of
 * scope. A handler keeps the job as a local variable, and the locking, watching and undo calls
 * record what the destructor will need. The destructor tells an exception from a plain return, and
 * a tool's failure that the handler answers with a return counts as plain.
 */
#include "jobs/runner/jobrunner.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <exception>

#include "app/Unit1.h"
#include "services/batch.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/process.h"
#include "services/textlines.h"
#include "ui/logpane.h"

namespace brelvane::jobs {

JobRunner::JobRunner(TForm1& form)
    : form_(form),
      exceptions_(std::uncaught_exceptions()),
      horizontal_(form.Memo1->horizontalScrollBarPolicy()),
      vertical_(form.Memo1->verticalScrollBarPolicy()) {}

JobRunner::~JobRunner() {
  // Compared with the count at construction, not with zero: 0 then 1 means this job failed, while
  // 1 then 1 means it ran during an older unwinding and ended normally.
  if (std::uncaught_exceptions() > exceptions_) {
    for (QTimer* t : watchers_) t->stop();
    // Reverse order matters for a control locked twice: its states true, false are replayed as
    // false, true, ending with the original.
    for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) it->first->setEnabled(it->second);
    if (undo_) {
      try {
        undo_();
      } catch (...) {
        // Already unwinding: the first error is the one the report shows.
      }
    }
  }
  for (QWidget* w : lockedUntilEnd_) w->setEnabled(true);
  QDir::setCurrent(form_.path);
  // A long reason line must not stay hidden beyond the pane's right edge after the job.
  form_.Memo1->setHorizontalScrollBarPolicy(horizontal_);
  form_.Memo1->setVerticalScrollBarPolicy(vertical_);
}

void JobRunner::lock(std::initializer_list<QWidget*> controls) {
  for (QWidget* w : controls) {
    locked_.emplace_back(w, w->isEnabled());
    w->setEnabled(false);
  }
}

void JobRunner::lockUntilEnd(std::initializer_list<QWidget*> controls) {
  for (QWidget* w : controls) {
    lockedUntilEnd_.push_back(w);
    w->setEnabled(false);
  }
}

void JobRunner::watch(QTimer* timer) {
  watchers_.push_back(timer);
  timer->start();
}

// Holds one step only; a second call replaces the first.
void JobRunner::onFailure(std::function<void()> undo) { undo_ = std::move(undo); }

QString JobRunner::runScript(const QString& batchName, const QStringList& lines,
                             const std::function<void()>& prepare) {
  writeScript(form_.Memo3, batchName, lines);
  // Runs after the script is written, so a script that cannot be written leaves the old output in
  // place.
  if (prepare) prepare();
  const QString reason = RunAndWait(batchName, 0);
  deleteBatchFile(batchName);
  return reason;
}

QString JobRunner::runCaptured(const QString& program, const QString& arguments, const LineSink& sink) {
  return RunCaptured(program, arguments, sink ? sink : paneSink(form_.Memo1));
}

QString JobRunner::runHidden(const QString& commandLine) { return RunHidden(commandLine); }

void keepEarlierFolder(LogView* log, const QString& name) {
  if (folderExists(name + "_old")) {
    log->appendPlainText("Cleaning old " + name + " folder .. ");
    DeleteFolderTree(name + "_old");
  }
  if (folderExists(name)) ShellRename(name, name + "_old");
}

std::optional<QStringList> takeLog(const QString& file) {
  if (!fileExists(file)) return std::nullopt;
  QStringList lines = readLines(file);
  QFile::remove(nativePath(file));
  return lines;
}

}  // namespace brelvane::jobs
