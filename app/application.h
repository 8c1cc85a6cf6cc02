#pragma once
// The application object: an error thrown while an event is handled is shown in a message
// box, and the program keeps running.
#include <QApplication>

class TApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};
