/*
 * Catches exceptions that leave an event handler, shows their text and reports the event as not
 * handled.
 */
#include "app/application.h"

#include <QMessageBox>
#include <exception>

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, applicationName(), QString::fromStdString(e.what()));
  }
  return false;
}
