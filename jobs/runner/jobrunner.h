#pragma once
// One job of a tab, from the first control it locks to its end. Every tab's job runs its tools
// through it, and its one guard keeps a failed job from leaving the tab dead: when the job
// ends through an error (a script that cannot be written, a tool that cannot start, a copy
// that fails), the controls it locked come back as they were, its watchers stop and its undo
// step runs, before the error report is shown. Whatever way the job ends, the working
// directory goes back to the program folder and the log pane gets back the scroll bars it
// had (a job may show a tool's log with the vertical one only), so a long line can be read.
#include <QString>
#include <QStringList>
#include <Qt>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "services/process.h"

class QProgressBar;
class QTimer;
class QWidget;
class TForm1;

namespace brelvane {
class LogView;
}

namespace brelvane::jobs {

class JobRunner {
 public:
  explicit JobRunner(TForm1& form);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Disables the controls for the job.
  void lock(std::initializer_list<QWidget*> controls);
  // Disables the controls until the job ends, however it ends.
  void lockUntilEnd(std::initializer_list<QWidget*> controls);
  // Starts a watcher timer. The job stops it where its steps say; an error stops it too.
  void watch(QTimer* timer);
  // A step that undoes what an error must not leave behind (a copy, a renamed input).
  void onFailure(std::function<void()> undo);

  // The batch-script steps: the script buffer shows "@echo off" and the lines, the batch
  // file is written from them (an error names it when it cannot be), `prepare` does the
  // job's own preparations (deleting an old output, starting a watcher), the file runs
  // hidden and the job waits, then the file is deleted. Returns the failing tool's reason
  // (empty when there is none).
  QString runScript(const QString& batchName, const QStringList& lines,
                    const std::function<void()>& prepare = {});
  // "program arguments" with what it prints going to the log pane as it comes, or to `sink`
  // (a tab that reads its tool's progress lines).
  QString runCaptured(const QString& program, const QString& arguments, const LineSink& sink = {});
  // "program arguments" for a tool that says how far it is with "progress: P%" lines: those
  // move `gauge`, every other line goes to the log pane whole. Returns whether the tool
  // ended with exit status 0; a tool that cannot start is named in the log.
  bool runWithProgress(const QString& program, const QString& arguments, QProgressBar* gauge);
  // What a tool prints, taken whole and not shown; empty when it failed.
  QString runQuiet(const QString& program, const QString& arguments);
  // A program started directly; an error names it when it cannot be started.
  QString runHidden(const QString& commandLine);

 private:
  TForm1& form_;
  std::vector<std::pair<QWidget*, bool>> locked_;  // each control with its state before
  std::vector<QWidget*> lockedUntilEnd_;
  std::vector<QTimer*> watchers_;
  std::function<void()> undo_;
  int exceptions_;
  Qt::ScrollBarPolicy horizontal_;
  Qt::ScrollBarPolicy vertical_;
};

// An earlier output folder NAME becomes NAME_old; an older NAME_old is removed first, and the
// log pane says so.
void keepEarlierFolder(LogView* log, const QString& name);

// A tool's log file: its lines, and the file deleted; nothing when the tool wrote none.
std::optional<QStringList> takeLog(const QString& file);

}  // namespace brelvane::jobs
