#include "services/process.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Waits until the process ends or `ms` pass, inside a local event loop so the window keeps
// working. Once the application is quitting, no local loop runs (exec returns at once): the
// wait then blocks instead, so it neither spins nor cuts the tool short.
void waitSlice(QProcess& proc, int ms) {
  if (proc.state() == QProcess::NotRunning) return;
  QEventLoop loop;
  QTimer slice;
  slice.setSingleShot(true);
  QObject::connect(&slice, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&proc, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&proc, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  slice.start(ms);
  if (loop.exec() == -1) proc.waitForFinished(ms);
}

// The end of what a program writes to its error stream: its last line is the reason a
// failing tool gives.
class ErrorTail {
 public:
  void add(const QByteArray& bytes) {
    tail_ += bytes;
    if (tail_.size() > 2 * kKeep) tail_ = tail_.right(kKeep);
  }
  QString lastLine() const {
    static const QRegularExpression lineBreak(QStringLiteral("[\r\n]"));
    const QStringList lines = QString::fromUtf8(tail_).split(lineBreak, Qt::SkipEmptyParts);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!it->trimmed().isEmpty()) return it->trimmed();
    return {};
  }

 private:
  static constexpr qsizetype kKeep = 4096;
  QByteArray tail_;
};

QString trimmedCommandLine(const QString& commandLine) {
  int begin = 0, end = commandLine.size();
  while (begin < end && commandLine[begin].unicode() <= ' ') ++begin;
  while (end > begin && commandLine[end - 1].unicode() <= ' ') --end;
  return commandLine.mid(begin, end - begin);
}

}  // namespace

int waitDepth() { return g_waitDepth; }

void waitAside(const std::function<void()>& work) {
  WaitScope scope;
  std::unique_ptr<QThread> worker(QThread::create(work));
  QEventLoop loop;
  QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  worker->start();
  // Once the application is quitting no local loop runs: the wait then blocks.
  loop.exec();
  worker->wait();
}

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

bool startAndWait(const QString& program, const QStringList& args, const QString& appendTo, bool mergeErrors,
                  QString* errorLine) {
  WaitScope scope;
  QProcess proc;
  proc.setStandardInputFile(QProcess::nullDevice());
  if (mergeErrors) proc.setProcessChannelMode(QProcess::MergedChannels);
  proc.setStandardOutputFile(appendTo.isEmpty() ? QProcess::nullDevice() : appendTo, QIODevice::Append);
  ErrorTail errors;
  if (!mergeErrors)
    QObject::connect(&proc, &QProcess::readyReadStandardError,
                     [&] { errors.add(proc.readAllStandardError()); });
  proc.start(resolveProgram(program), args);
  while (proc.state() != QProcess::NotRunning) waitSlice(proc, 1000);
  if (proc.error() == QProcess::FailedToStart) {
    if (errorLine) *errorLine = program + ": " + proc.errorString();
    return false;
  }
  if (!mergeErrors) errors.add(proc.readAllStandardError());
  if (errorLine) *errorLine = errors.lastLine();
  return true;
}

QString RunAndWait(const QString& commandLine, int /*showMode: no job ever shows a console*/) {
  const QStringList parts = splitCommandLine(commandLine);
  if (parts.isEmpty()) return {};
  if (isBatchFile(parts[0])) {
    WaitScope scope;
    return runBatchFile(parts[0]);
  }
  QString errorLine;
  startAndWait(parts[0], parts.mid(1), QString(), false, &errorLine);
  return errorLine;
}

QString RunHidden(const QString& commandLine) {
  const QStringList parts = splitCommandLine(trimmedCommandLine(commandLine));
  if (parts.isEmpty()) raiseError("Cannot run an empty command line");
  QString errorLine;
  if (!startAndWait(parts[0], parts.mid(1), QString(), false, &errorLine))
    raiseError("Cannot start " + errorLine);
  return errorLine;
}

QString RunCaptured(const QString& program, const QString& arguments, const LineSink& log, int* exitCode) {
  if (exitCode) *exitCode = -1;
  const QStringList parts = splitCommandLine(program + " " + arguments);
  if (parts.isEmpty()) return {};
  WaitScope scope;
  // The tool writes into a pipe of our own that the window reads once per slice. QProcess's
  // pipe would wake the window at every write (a thousand times a second for a listing), each
  // time taking a core from the tool. The pipe is as large as the system allows unprivileged
  // (1 MiB), so a tool listing thousands of entries a second never waits on a slice.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return parts[0] + ": cannot make a pipe: " + QString::fromLocal8Bit(strerror(errno));
  const int readEnd = ends[0], writeEnd = ends[1];
  ::fcntl(readEnd, F_SETPIPE_SZ, 1 << 20);
  ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
  QProcess proc;
  proc.setProcessChannelMode(QProcess::ForwardedChannels);
  proc.setStandardInputFile(QProcess::nullDevice());
  proc.setChildProcessModifier([writeEnd] {
    ::dup2(writeEnd, 1);
    ::dup2(writeEnd, 2);
  });
  proc.start(resolveProgram(parts[0]), parts.mid(1));
  ::close(writeEnd);
  if (!proc.waitForStarted(-1)) {
    ::close(readEnd);
    return parts[0] + ": " + proc.errorString();
  }
  QStringDecoder decoder(QStringDecoder::Utf8);  // keeps a character split between chunks
  constexpr qsizetype kChunk = 2400;
  QByteArray pending;
  for (;;) {
    waitSlice(proc, 100);
    const bool ended = proc.state() == QProcess::NotRunning;
    char buffer[1 << 16];
    ssize_t got;
    while ((got = ::read(readEnd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) pending.append(buffer, got);
    // Each chunk of at most 2400 bytes is one appended line; its own line breaks stay, so
    // joining the chunks by line breaks gives the same lines as one append per chunk.
    QStringList chunks;
    for (qsizetype at = 0; at < pending.size(); at += kChunk) {
      QString text =
          decoder.decode(QByteArrayView(pending).sliced(at, std::min(kChunk, pending.size() - at)));
      text.replace("\r\n", "\n");
      chunks << text;
    }
    pending.clear();
    if (log && !chunks.isEmpty()) log(chunks.join('\n'));
    if (ended) break;  // what it wrote before it ended was read above
  }
  ::close(readEnd);
  if (exitCode && proc.exitStatus() == QProcess::NormalExit) *exitCode = proc.exitCode();
  return {};
}

}  // namespace brelvane
