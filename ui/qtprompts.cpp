#include "ui/qtprompts.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace brelvane {

namespace {
// "Name|pattern|Name|pattern" becomes Qt's "Name (pattern);;Name (pattern)". "*.*" means
// every file, also names without a dot ("boot", "kernel"); to Qt that is "*".
QString qtFilter(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& p : patterns)
      if (p == "*.*") p = "*";
    out << parts[i] + " (" + patterns.join(' ') + ")";
  }
  return out.join(";;");
}

// A box whose only button is Yes: its close box and Escape answer "closed", not Yes. Qt
// makes a lone button the escape button, so a hidden one stands in for the close box.
Answer yesOnly(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, owner);
  QAbstractButton* yes = box.addButton(QMessageBox::Yes);
  QAbstractButton* closer = box.addButton(QMessageBox::Close);
  closer->hide();
  box.setEscapeButton(closer);
  box.setDefaultButton(static_cast<QPushButton*>(yes));
  box.exec();
  return box.clickedButton() == yes ? Answer::Yes : Answer::Closed;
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
    case BoxKind::Information:
      return yesOnly(nullptr, title, text);
    case BoxKind::Confirmation: {
      auto b = QMessageBox::question(nullptr, title, text, QMessageBox::Yes | QMessageBox::No);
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
  if (chosen.isEmpty()) return false;
  folder = QDir::toNativeSeparators(QDir::cleanPath(chosen));
  return true;
}

void QtPrompts::openFolder(const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

void QtPrompts::openUrl(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

void QtPrompts::beep() { QApplication::beep(); }

int QtPrompts::showModal(QDialog& dialog) { return dialog.exec(); }

}  // namespace brelvane
