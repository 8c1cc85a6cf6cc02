/*
 * Puts the program's questions to the user through Qt's own dialogs and turns the results into the
 * plain values that callers use. Each dialog blocks its caller until it is dismissed. Message
 * boxes have no parent, while the file and folder choosers belong to owner_. A cancelled chooser
 * returns false and leaves the caller's variables as they were.
 */
#include "services/prompts.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace brelvane {

namespace {
// "Name|pattern|Name|pattern" becomes Qt's "Name (pattern);;Name (pattern)".
QString qtFilter(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList out;
  // Steps through whole pairs, so a name without a pattern at the end is dropped.
  // "Images|*.img;*.bin" becomes "Images (*.img *.bin)", since Qt separates patterns by spaces.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    out << parts[i] + " (" + patterns + ")";
  }
  return out.join(";;");
}
}  // namespace

Answer QtPrompts::message(BoxKind kind, const QString& text) {
  const QString title = QApplication::applicationName();
  switch (kind) {
    case BoxKind::Plain:
      QMessageBox::information(nullptr, title, text, QMessageBox::Ok);
      return Answer::Ok;
    case BoxKind::Error:
      QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
      return Answer::Ok;
    case BoxKind::Information: {
      auto b = QMessageBox::information(nullptr, title, text, QMessageBox::Yes);
      return b == QMessageBox::Yes ? Answer::Yes : Answer::Closed;
    }
    case BoxKind::Confirmation: {
      auto b = QMessageBox::question(nullptr, title, text, QMessageBox::Yes | QMessageBox::No);
      // Everything but Yes counts as No, so dismissing the box never confirms.
      return b == QMessageBox::Yes ? Answer::Yes : Answer::No;
    }
  }
  return Answer::Closed;
}

bool QtPrompts::openFile(OpenDialog& dialog) {
  QFileDialog box(owner_, QString(), dialog.InitialDir, qtFilter(dialog.Filter));
  box.setFileMode(QFileDialog::ExistingFile);
  box.setOption(QFileDialog::ReadOnly, false);
  if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return false;
  dialog.FileName = QDir::toNativeSeparators(box.selectedFiles().first());
  return true;
}

bool QtPrompts::selectFolder(const QString& title, QString& folder) {
  const QString chosen = QFileDialog::getExistingDirectory(owner_, title, QDir::homePath());
  // An empty string is how Qt reports a cancelled folder choice.
  if (chosen.isEmpty()) return false;
  folder = QDir::toNativeSeparators(QDir::cleanPath(chosen));
  return true;
}

// fromLocalFile keeps characters such as '#' or '%' in a folder name literal; parsing the path as
// a URL would give them a meaning.
void QtPrompts::openFolder(const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

void QtPrompts::openUrl(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

void QtPrompts::beep() { QApplication::beep(); }

int QtPrompts::showModal(QDialog& dialog) { return dialog.exec(); }

}  // namespace brelvane
