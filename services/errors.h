#pragma once
// Errors that end a handler; the window's error report shows their text in a message box.
#include <QString>
#include <stdexcept>

namespace brelvane {

class HandlerError : public std::runtime_error {
 public:
  explicit HandlerError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

[[noreturn]] inline void raiseError(const QString& text) { throw HandlerError(text); }

}  // namespace brelvane
