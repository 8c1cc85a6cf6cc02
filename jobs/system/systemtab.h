#pragma once
// Small pieces the "System" tab's handlers and its build option dialog share.
#include <QColor>
#include <QString>
#include <cstdint>
#include <functional>

class QObject;
class QProgressBar;
class QRadioButton;

namespace brelvane::systemtab {

// The prompts Edit1 holds when nothing is chosen.
inline const QString kSelectFile = "Please, Select the system file !";
inline const QString kSelectFolder = "Select the system folder, please !";

// The gauge's fore colour is its highlight.
QColor gaugeColour(const QProgressBar* gauge);
void setGaugeColour(QProgressBar* gauge, const QColor& colour);
// Sets the gauge's progress, clamped to its range.
void setGaugeProgress(QProgressBar* gauge, int64_t progress);

// Runs `handler` when a click makes the radio button checked; a click on the button that
// is checked already runs nothing.
void onBecomesChecked(QRadioButton* button, QObject* context, std::function<void()> handler);

}  // namespace brelvane::systemtab
