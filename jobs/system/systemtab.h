#pragma once
// Small pieces the "System" tab's handlers share.
#include <QColor>
#include <QString>
#include <cstdint>

class QProgressBar;

namespace brelvane::systemtab {

// The prompts Edit1 holds when nothing is chosen.
inline const QString kSelectFile = "Please, Select the system file !";
inline const QString kSelectFolder = "Select the system folder, please !";

// The gauge's fore colour is its highlight.
QColor gaugeColour(const QProgressBar* gauge);
void setGaugeColour(QProgressBar* gauge, const QColor& colour);
// Sets the gauge's progress, clamped to its range.
void setGaugeProgress(QProgressBar* gauge, int64_t progress);

// True when the folder's metadata file says it was unpacked from an EROFS image.
bool unpackedFromErofs(const QString& folder);

}  // namespace brelvane::systemtab
