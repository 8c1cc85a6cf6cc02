/*
 * Adds click behaviour to existing buttons without subclassing them: one function reports a radio
 * button turning checked, the other filters key events so that Return or Enter becomes an ordinary
 * click.
 */
#include "ui/buttons.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <memory>

namespace brelvane {

void onBecomesChecked(QRadioButton* button, QObject* context, std::function<void()> handler) {
  // `pressed` comes before the click changes the state, by mouse, keyboard or click().
  auto wasChecked = std::make_shared<bool>(button->isChecked());
  // Both lambdas share one flag, which lives as long as either connection does.
  QObject::connect(button, &QRadioButton::pressed, context,
                   [button, wasChecked] { *wasChecked = button->isChecked(); });
  QObject::connect(button, &QRadioButton::clicked, context, [button, wasChecked, handler] {
    if (!*wasChecked && button->isChecked()) handler();
    *wasChecked = button->isChecked();
  });
}

namespace {
class EnterClicks : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Enter on the numeric keypad carries KeypadModifier, so that one is let through; auto-repeat
    // is refused so a held key clicks once.
    if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat())
      return false;
    auto* button = static_cast<QPushButton*>(watched);
    if (button->isEnabled()) button->click();
    return true;
  }
};
}  // namespace

void pressOnEnter(QWidget* window) {
  auto* filter = new EnterClicks(window);
  // Only buttons that exist at this moment get the filter, so call this after building the window.
  for (QPushButton* button : window->findChildren<QPushButton*>()) button->installEventFilter(filter);
}

}  // namespace brelvane
