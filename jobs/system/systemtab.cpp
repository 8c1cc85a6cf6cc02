#include "jobs/system/systemtab.h"

#include <QPalette>
#include <QProgressBar>
#include <QRadioButton>
#include <algorithm>
#include <memory>

namespace brelvane::systemtab {

QColor gaugeColour(const QProgressBar* gauge) { return gauge->palette().color(QPalette::Highlight); }

void setGaugeColour(QProgressBar* gauge, const QColor& colour) {
  QPalette p = gauge->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    p.setColor(group, QPalette::Highlight, colour);
  gauge->setPalette(p);
}

void setGaugeProgress(QProgressBar* gauge, int64_t progress) {
  gauge->setValue(static_cast<int>(std::clamp<int64_t>(progress, gauge->minimum(), gauge->maximum())));
}

void onBecomesChecked(QRadioButton* button, QObject* context, std::function<void()> handler) {
  // `pressed` comes before the click changes the state, by mouse, keyboard or click().
  auto wasChecked = std::make_shared<bool>(button->isChecked());
  QObject::connect(button, &QRadioButton::pressed, context,
                   [button, wasChecked] { *wasChecked = button->isChecked(); });
  QObject::connect(button, &QRadioButton::clicked, context, [button, wasChecked, handler] {
    if (!*wasChecked && button->isChecked()) handler();
    *wasChecked = button->isChecked();
  });
}

}  // namespace brelvane::systemtab
