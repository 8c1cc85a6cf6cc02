#pragma once
// How the window's buttons answer, beyond what Qt gives them.
#include <functional>

class QObject;
class QRadioButton;
class QWidget;

namespace brelvane {

// Runs `handler` when a click makes the radio button checked; a click on the button that
// is checked already runs nothing.
void onBecomesChecked(QRadioButton* button, QObject* context, std::function<void()> handler);

// Every push button below `window` that has the focus answers Return and Enter with a
// click, as on the platform the window comes from (Qt gives that only to a dialog's
// default buttons). Space works as before.
void pressOnEnter(QWidget* window);

}  // namespace brelvane
