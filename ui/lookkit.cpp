/*
 * Styles one widget at a time; colour changes edit a copy of the widget's palette and set it back,
 * so calls for different roles add up.
 */
#include "ui/lookkit.h"

#include <QApplication>

namespace brelvane::look {

QFont pixelFont(const QString& family, int px, bool bold) {
  QFont f(family);
  // Pixels, unlike points, don't scale with the screen's logical DPI, so text keeps its proportion
  // to boxes placed in pixels.
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

QColor threeDLight() { return QApplication::palette().color(QPalette::Midlight); }

// Gives the application's general palette colour when QMenu has no palette of its own.
QColor menuColour() { return QApplication::palette("QMenu").color(QPalette::Window); }

void setColour(QWidget* w, QPalette::ColorRole role, QColor colour) {
  QPalette p = w->palette();
  p.setColor(role, colour);  // all groups: the colour stays when the window is inactive
  w->setPalette(p);
}

void setTextColour(QWidget* w, QPalette::ColorRole role, QColor colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::Active, role, colour);
  p.setColor(QPalette::Inactive, role, colour);
  w->setPalette(p);
}

void bevelFrame(QFrame* panel) {
  panel->setFrameStyle(QFrame::Box | QFrame::Sunken);
  panel->setLineWidth(1);
  panel->setMidLineWidth(0);
}

void bevelPanel(QFrame* panel, QColor ground) {
  bevelFrame(panel);
  setColour(panel, QPalette::Window, ground);
  // Without this a plain child frame doesn't paint its Window colour, and `ground` wouldn't show.
  panel->setAutoFillBackground(true);
}

void place(QWidget* w, int left, int top, int width, int height) { w->setGeometry(left, top, width, height); }

void emptyCaption(QWidget* dialog) { dialog->setWindowTitle(QStringLiteral(" ")); }

}  // namespace brelvane::look
