/*
 * Writes a job's lines to a batch file and runs such a file by reading it back line by line.
 * runBatchFile skips blank lines, remarks and echo-off lines, then sends each other line down one
 * of three routes: echo, rename, or a program started through startAndWait. parseLine supplies the
 * words and the Redirect these routes work from, and report delivers the interpreter's own
 * messages. A failing line does not stop the run; the last error text collected is what the caller
 * gets back.
 */
#include "services/batch.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "services/errors.h"
#include "services/paths.h"
#include "services/process.h"

namespace brelvane {

namespace {

const char* const kNotRecognized =
    "'%1' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n";
const char* const kSyntax = "The syntax of the command is incorrect.\r\n";
const char* const kRenameFailed = "A duplicate file name exists, or the file cannot be found.\r\n";

// The redirections of one line, filled by parseLine. append matters only when file is set, and
// mergeErrors decides whether report may write to that file.
struct Redirect {
  QString file;  // where stdout goes ("" = nowhere)
  bool append = true;
  bool mergeErrors = false;
};

// Splits a line into words (quotes group; the quotes themselves are dropped) and pulls out
// the redirections. Returns false on a character the interpreter would treat as an operator.
bool parseLine(const QString& line, QStringList& words, Redirect& redirect) {
  // The first pass keeps the quotes in each raw word, so the second pass can tell a quoted ">"
  // from the operator. For Bin\x.exe "a b" >> log.txt the raw words are Bin\x.exe, "a b", >> and
  // log.txt; the result is the words Bin\x.exe and a b, with log.txt as the file.
  QStringList raw;
  QString current;
  bool inQuotes = false, haveToken = false;
  for (int i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (c == '"') {
      inQuotes = !inQuotes;
      // A quote alone starts a word, so "" comes through as an empty argument instead of
      // vanishing.
      haveToken = true;
      current += c;
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      if (haveToken) raw << current;
      current.clear();
      haveToken = false;
    } else {
      current += c;
      haveToken = true;
    }
  }
  if (inQuotes) return false;
  if (haveToken) raw << current;
  for (int i = 0; i < raw.size(); ++i) {
    const QString& w = raw[i];
    if (w == "2<&1" || w == "2>&1") {
      redirect.mergeErrors = true;
    } else if (w == ">>" || w == ">") {
      if (i + 1 >= raw.size()) return false;
      redirect.append = (w == ">>");
      redirect.file = raw[++i];
      redirect.file.remove('"');
    } else {
      // Operators count only as words of their own: >>log.txt without a blank is refused here,
      // while a word that opens with a quote may hold these characters.
      if (!w.startsWith('"') && (w.contains('|') || w.contains('&') || w.contains('<') || w.contains('>')))
        return false;
      QString word = w;
      word.remove('"');
      words << word;
    }
  }
  return true;
}

// Where the interpreter's own messages for a line go: its error stream, or the redirect
// file when errors were merged into it. Returns the message as one line when no file took it.
QString report(const Redirect& redirect, const QString& text) {
  if (redirect.mergeErrors && !redirect.file.isEmpty()) {
    QFile f(nativePath(redirect.file));
    // Appending keeps what earlier lines have put into the same log.
    if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(text.toUtf8());
    return {};
  }
  fputs(text.toUtf8().constData(), stderr);
  // simplified() turns the line breaks inside a message into single blanks and drops the one at
  // its end.
  return text.simplified();
}

void openRedirect(const Redirect& redirect) {
  if (redirect.file.isEmpty()) return;
  QFile f(nativePath(redirect.file));
  f.open(QIODevice::WriteOnly | (redirect.append ? QIODevice::Append : QIODevice::Truncate));
}

// Expects a line that starts with "echo " and cuts its text at the first '>'. For echo done >>
// log.txt the text is "done " with its blank, followed by CR LF. Without a redirect file nothing
// is written.
void runEcho(const QString& line, const Redirect& redirect) {
  // The text keeps everything after "echo " up to the redirection, blanks included.
  QString text = line.mid(5);
  const int at = text.indexOf('>');
  if (at >= 0) text = text.left(at);
  // Text made of blanks only becomes an empty line in the file.
  if (text.endsWith(' ') && text.trimmed().isEmpty()) text.clear();
  if (redirect.file.isEmpty()) return;
  QFile f(nativePath(redirect.file));
  if (!f.open(QIODevice::WriteOnly | (redirect.append ? QIODevice::Append : QIODevice::Truncate))) return;
  f.write((text + "\r\n").toUtf8());
}

QString runRename(const QStringList& words, const Redirect& redirect) {
  if (words.size() != 3 || words[2].contains('/') || words[2].contains('\\'))
    return report(redirect, kSyntax);
  const QString from = nativePath(words[1]);
  const QFileInfo info(from);
  const QString to = info.dir().filePath(words[2]);
  // RENAME_NOREPLACE: never replaces an existing name, even in a race.
  if (!info.exists() || renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                                  QFile::encodeName(to).constData(), RENAME_NOREPLACE) != 0)
    return report(redirect, kRenameFailed);
  return {};
}

}  // namespace

QStringList batchScript(const QStringList& lines) { return QStringList{"@echo off"} + lines; }

void writeBatchFile(const QString& batchName, const QStringList& lines) {
  const QStringList all = batchScript(lines);
  const QString file = nativePath(batchName);
  // Removing the old file first means that a link of that name is itself dropped, not written
  // through.
  QFile::remove(file);
  QFile f(file);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    raiseError("Cannot create file \"" + batchName + "\". " + f.errorString());
  QByteArray bytes;
  for (const QString& l : all) bytes += l.toUtf8() + "\r\n";
  // QFile buffers its writes, so a full disk may show only at flush(); both results are needed
  // before the script counts as written.
  if (f.write(bytes) != bytes.size() || !f.flush())
    raiseError("Cannot write file \"" + batchName + "\". " + f.errorString());
}

void deleteBatchFile(const QString& batchName) {
  const QString file = nativePath(batchName);
  if (QFileInfo(file).isFile()) QFile::remove(file);
}

// A batch file that cannot be opened gives an empty result, the same as a run without errors.
QString runBatchFile(const QString& batchName) {
  QString lastError;
  const auto note = [&lastError](const QString& error) {
    if (!error.isEmpty()) lastError = error;
  };
  QFile f(nativePath(batchName));
  if (!f.open(QIODevice::ReadOnly)) return lastError;
  const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
  for (QString line : lines) {
    line.remove('\r');
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.compare("@echo off", Qt::CaseInsensitive) == 0 ||
        trimmed.compare("echo off", Qt::CaseInsensitive) == 0 || trimmed.startsWith("::") ||
        trimmed.startsWith("rem ", Qt::CaseInsensitive))
      continue;
    QStringList words;
    Redirect redirect;
    if (trimmed.startsWith("echo ", Qt::CaseInsensitive)) {
      // echo only needs its redirection; its text may hold any characters.
      const int at = trimmed.indexOf('>');
      // Parsing starts at the '>' so that quotes or operators in the echoed text cannot make the
      // line fail. If the redirection itself cannot be parsed, the line is skipped without a
      // message.
      if (at >= 0 && !parseLine(trimmed.mid(at), words, redirect)) continue;
      runEcho(trimmed, redirect);
      continue;
    }
    if (!parseLine(trimmed, words, redirect) || words.isEmpty()) {
      note(report(redirect, kSyntax));
      continue;
    }
    const QString command = words[0].toLower();
    if (command == "ren" || command == "rename") {
      note(runRename(words, redirect));
      continue;
    }
    // Only arguments with a backslash are treated as paths; options and bare names reach the
    // program as written.
    for (int i = 1; i < words.size(); ++i)
      if (words[i].contains('\\')) words[i] = nativePath(words[i]);
    // The file is created or emptied before the program starts, so it exists even when the start
    // fails and report has to add its message.
    openRedirect(redirect);
    QString error;
    const QString out = redirect.file.isEmpty() ? QString() : nativePath(redirect.file);
    if (startAndWait(words[0], words.mid(1), out, redirect.mergeErrors, &error))
      note(error);
    else
      note(report(redirect, QString(kNotRecognized).arg(words[0])));
  }
  return lastError;
}

}  // namespace brelvane
