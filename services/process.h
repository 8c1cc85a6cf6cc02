#pragma once
// Starting external programs in the three ways the jobs use. Each waits inside a local event
// loop: the window repaints, timers fire, and the wait costs no CPU.
#include <QString>
#include <QStringList>

class QPlainTextEdit;

namespace brelvane {

// Splits a Windows-style command line into program and arguments (double quotes group,
// a doubled quote inside quotes is one quote). Backslash paths are made native.
QStringList splitCommandLine(const QString& commandLine);

// Starts the command line and waits for its end. A batch file (".bat"/".cmd") runs through
// our own batch interpreter; a program that cannot be started returns at once, silently.
void RunAndWait(const QString& commandLine, int showMode);

// Trims blanks and control characters, starts the program with no window and waits.
// Throws HandlerError naming the program when it cannot be started.
void RunHidden(const QString& commandLine);

// Starts "program arguments" with its output and errors on one pipe, and appends what it
// prints to the log pane in chunks of at most 2400 bytes, one appended line per chunk.
void RunCaptured(const QString& program, const QString& arguments, QPlainTextEdit* log);

// How many of the run routines are waiting right now (one job at a time builds on this).
int waitDepth();

// Runs PROGRAM with ARGS and waits inside an event loop. stdout (and, when mergeErrors,
// stderr) is appended to appendTo unless it is empty. Returns false if it could not start;
// `error` then says why. Used by the run routines and the batch interpreter.
bool startAndWait(const QString& program, const QStringList& args, const QString& appendTo,
                  bool mergeErrors, QString* error);

}  // namespace brelvane
