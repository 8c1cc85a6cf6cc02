#include "jobs/system/systemtab.h"

#include <QFile>
#include <QFileInfo>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <algorithm>
#include <memory>

#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"

namespace brelvane::systemtab {

namespace {
int lastSeparator(const QString& path) {
  return std::max({path.lastIndexOf('/'), path.lastIndexOf('\\'), path.lastIndexOf(':')});
}
}  // namespace

QString fileNamePart(const QString& path) { return path.mid(lastSeparator(path) + 1); }

QString folderPart(const QString& path) { return path.left(lastSeparator(path) + 1); }

QString megabytes(int64_t bytes) { return QString::number(bytes / 1048576); }

int64_t measureOrFail(const QString& file) {
  const int64_t bytes = measureFile(file);
  if (bytes < 0) {
    // Never opened here: a FIFO would block the window.
    const QFileInfo info(nativePath(file));
    raiseError("Cannot open file \"" + file + "\". " +
               (info.exists() ? "It is not a regular file." : "The file does not exist."));
  }
  return bytes;
}

bool fitsCommandLine(const QString& path) {
  if (path.contains('"') || path.contains('\n') || path.contains('\r')) return false;
#ifndef _WIN32
  if (path.contains('\\')) return false;
#endif
  return true;
}

QString unfitPathMessage(const QString& path) {
  return "The path \"" + path +
         "\" cannot be passed to the tools: it holds a double quote, a backslash or a line break. "
         "Rename it, then choose it again.";
}

void setLines(QPlainTextEdit* memo, const QStringList& lines) { memo->setPlainText(lines.join('\n')); }

QStringList readLines(const QString& file) {
  QFile f(nativePath(file));
  if (!f.open(QIODevice::ReadOnly)) raiseError("Cannot open file \"" + file + "\". " + f.errorString());
  QString text = QString::fromUtf8(f.readAll());
  text.replace("\r\n", "\n");
  if (text.endsWith('\n')) text.chop(1);
  if (text.isEmpty()) return {};
  return text.split('\n');
}

QColor gaugeColour(const QProgressBar* gauge) { return gauge->palette().color(QPalette::Highlight); }

void setGaugeColour(QProgressBar* gauge, const QColor& colour) {
  QPalette p = gauge->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    p.setColor(group, QPalette::Highlight, colour);
  gauge->setPalette(p);
}

void setGaugeProgress(QProgressBar* gauge, int64_t progress) {
  gauge->setValue(static_cast<int>(std::clamp<int64_t>(progress, gauge->minimum(), gauge->maximum())));
}

void onBecomesChecked(QRadioButton* button, QObject* context, std::function<void()> handler) {
  // `pressed` comes before the click changes the state, by mouse, keyboard or click().
  auto wasChecked = std::make_shared<bool>(button->isChecked());
  QObject::connect(button, &QRadioButton::pressed, context, [button, wasChecked] { *wasChecked = button->isChecked(); });
  QObject::connect(button, &QRadioButton::clicked, context, [button, wasChecked, handler] {
    if (!*wasChecked && button->isChecked()) handler();
    *wasChecked = button->isChecked();
  });
}

}  // namespace brelvane::systemtab
