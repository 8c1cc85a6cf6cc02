#include "services/process.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

#include "services/batch.h"
#include "services/errors.h"
#include "services/paths.h"

namespace brelvane {

namespace {

int g_waitDepth = 0;

struct WaitScope {
  WaitScope() { ++g_waitDepth; }
  ~WaitScope() { --g_waitDepth; }
};

bool isBatchFile(const QString& program) {
  return program.endsWith(".bat", Qt::CaseInsensitive) || program.endsWith(".cmd", Qt::CaseInsensitive);
}

// A program named with a path is resolved case-insensitively; a bare name that exists in the
// working directory is taken from there, as the command interpreter would.
QString resolveProgram(const QString& program) {
  QString native = nativePath(program);
  if (!native.contains('/') && QFileInfo(native).isFile()) return "./" + native;
  return native;
}

QString trimmedCommandLine(const QString& commandLine) {
  int begin = 0, end = commandLine.size();
  while (begin < end && commandLine[begin].unicode() <= ' ') ++begin;
  while (end > begin && commandLine[end - 1].unicode() <= ' ') --end;
  return commandLine.mid(begin, end - begin);
}

}  // namespace

int waitDepth() { return g_waitDepth; }

QStringList splitCommandLine(const QString& commandLine) {
  QStringList out;
  QString current;
  bool inQuotes = false, haveToken = false;
  for (int i = 0; i < commandLine.size(); ++i) {
    const QChar c = commandLine[i];
    if (c == '"') {
      if (inQuotes && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        inQuotes = !inQuotes;
      }
      haveToken = true;
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      if (haveToken) out << current;
      current.clear();
      haveToken = false;
    } else {
      current += c;
      haveToken = true;
    }
  }
  if (haveToken) out << current;
  for (int i = 1; i < out.size(); ++i)
    if (out[i].contains('\\')) out[i] = nativePath(out[i]);
  return out;
}

bool startAndWait(const QString& program, const QStringList& args, const QString& appendTo,
                  bool mergeErrors, QString* error) {
  WaitScope scope;
  QProcess proc;
  proc.setStandardInputFile(QProcess::nullDevice());
  if (mergeErrors) proc.setProcessChannelMode(QProcess::MergedChannels);
  else proc.setStandardErrorFile(QProcess::nullDevice());
  proc.setStandardOutputFile(appendTo.isEmpty() ? QProcess::nullDevice() : appendTo, QIODevice::Append);
  QEventLoop loop;
  QObject::connect(&proc, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&proc, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) loop.quit();
  });
  proc.start(resolveProgram(program), args);
  if (proc.state() != QProcess::NotRunning) loop.exec();
  if (proc.error() == QProcess::FailedToStart) {
    if (error) *error = program + ": " + proc.errorString();
    return false;
  }
  return true;
}

void RunAndWait(const QString& commandLine, int /*showMode: no job ever shows a console*/) {
  const QStringList parts = splitCommandLine(commandLine);
  if (parts.isEmpty()) return;
  if (isBatchFile(parts[0])) {
    WaitScope scope;
    runBatchFile(parts[0]);
    return;
  }
  startAndWait(parts[0], parts.mid(1), QString(), false, nullptr);
}

void RunHidden(const QString& commandLine) {
  const QStringList parts = splitCommandLine(trimmedCommandLine(commandLine));
  if (parts.isEmpty()) raiseError("Cannot run an empty command line");
  QString error;
  if (!startAndWait(parts[0], parts.mid(1), QString(), false, &error)) raiseError("Cannot start " + error);
}

void RunCaptured(const QString& program, const QString& arguments, QPlainTextEdit* log) {
  const QStringList parts = splitCommandLine(program + " " + arguments);
  if (parts.isEmpty()) return;
  WaitScope scope;
  QProcess proc;
  proc.setProcessChannelMode(QProcess::MergedChannels);
  proc.setStandardInputFile(QProcess::nullDevice());
  proc.start(resolveProgram(parts[0]), parts.mid(1));
  if (!proc.waitForStarted(-1)) return;
  QStringDecoder decoder(QStringDecoder::Utf8);  // keeps a character split between chunks
  constexpr qint64 kChunk = 2400;
  for (;;) {
    bool ended = proc.state() == QProcess::NotRunning;
    if (!ended) {
      QEventLoop loop;
      QTimer slice;
      slice.setSingleShot(true);
      QObject::connect(&slice, &QTimer::timeout, &loop, &QEventLoop::quit);
      QObject::connect(&proc, &QProcess::finished, &loop, &QEventLoop::quit);
      slice.start(100);
      loop.exec();
      ended = proc.state() == QProcess::NotRunning;
    }
    for (;;) {
      const QByteArray bytes = proc.read(kChunk);
      if (bytes.isEmpty()) break;
      QString text = decoder.decode(bytes);
      text.replace("\r\n", "\n");
      if (log) log->appendPlainText(text);
      if (bytes.size() < kChunk) break;
    }
    if (ended && proc.bytesAvailable() == 0) break;
  }
}

}  // namespace brelvane
