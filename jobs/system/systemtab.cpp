/*
 * Reads and changes a progress bar's highlight colour through its palette, and sets its value from
 * a 64-bit count.
 */
#include "jobs/system/systemtab.h"

#include <QPalette>
#include <QProgressBar>
#include <algorithm>

namespace brelvane::systemtab {

QColor gaugeColour(const QProgressBar* gauge) { return gauge->palette().color(QPalette::Highlight); }

void setGaugeColour(QProgressBar* gauge, const QColor& colour) {
  QPalette p = gauge->palette();
  // Each colour group is set, so the colour stays when the window loses focus or the gauge is
  // disabled.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    p.setColor(group, QPalette::Highlight, colour);
  gauge->setPalette(p);
}

void setGaugeProgress(QProgressBar* gauge, int64_t progress) {
  // Clamping comes before the cast: on a 0 to 100 gauge, 5000000000 becomes 100 instead of
  // overflowing int.
  gauge->setValue(static_cast<int>(std::clamp<int64_t>(progress, gauge->minimum(), gauge->maximum())));
}

}  // namespace brelvane::systemtab
