#pragma once
// Starting external programs in the three ways the jobs use. Each waits inside a local event
// loop: the window repaints, timers fire, and the wait costs no CPU.
#include <QString>
#include <QStringList>
#include <functional>

namespace brelvane {

// Takes what a program printed: one or more lines joined by '\n', to be added as they are.
using LineSink = std::function<void(const QString& lines)>;

// Splits a Windows-style command line into program and arguments (double quotes group,
// a doubled quote inside quotes is one quote). Backslash paths are made native.
QStringList splitCommandLine(const QString& commandLine);

// Each run routine returns the failing tool's own reason for the log pane: the last line a
// program wrote to an error stream that no file or pane took, or why it could not start
// (empty when there is none).

// Starts the command line and waits for its end. A batch file (".bat"/".cmd") runs through
// our own batch interpreter; a program that cannot be started returns at once, silently.
QString RunAndWait(const QString& commandLine, int showMode);

// Trims blanks and control characters, starts the program with no window and waits.
// Throws HandlerError naming the program when it cannot be started.
QString RunHidden(const QString& commandLine);

// Starts "program arguments" with its output and errors on one pipe, and appends what it
// prints to the sink in chunks of at most 2400 bytes, one line per chunk. The chunks read in
// one wait slice go to the sink in one call, so a long listing costs the log pane one edit.
// `exitCode`, when given, gets the program's exit status (-1 when it crashed or never started).
QString RunCaptured(const QString& program, const QString& arguments, const LineSink& log,
                    int* exitCode = nullptr);

// Runs `work` on a worker thread and waits for it as the run routines wait for a program:
// the window keeps painting and answering, and the wait counts in waitDepth(). `work` must
// touch no widget and no Qt object of the caller's.
void waitAside(const std::function<void()>& work);

// How many of the run routines are waiting right now (one job at a time builds on this).
int waitDepth();

// Runs PROGRAM with ARGS and waits inside an event loop. stdout (and, when mergeErrors,
// stderr) is appended to appendTo unless it is empty. Returns false if it could not start.
// `errorLine` gets why it could not start, or else the last line the program wrote to an
// unmerged error stream. Used by the run routines and the batch interpreter.
bool startAndWait(const QString& program, const QStringList& args, const QString& appendTo, bool mergeErrors,
                  QString* errorLine);

}  // namespace brelvane
