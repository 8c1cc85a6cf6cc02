#pragma once
// Small helpers for the look of the main window and the dialogs: pixel-height fonts,
// colours given as 0xRRGGBB, the platform colours the window names, bevelled panels.
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QPalette>
#include <QWidget>

namespace brelvane::look {

// A child of `parent` with the object name that the window's code and its tests find it by.
template <typename T>
T* make(QWidget* parent, const char* name) {
  auto* w = new T(parent);
  w->setObjectName(name);
  return w;
}

// A font of `px` pixels character height.
QFont pixelFont(const QString& family, int px, bool bold = false);

// The platform's colours of those names.
QColor threeDLight();
QColor menuColour();

// Sets `role` in every colour group of the widget's palette.
void setColour(QWidget* w, QPalette::ColorRole role, QColor colour);
// A text colour: set for the active and inactive window; a disabled control keeps the
// platform's grayed text, so it still looks disabled.
void setTextColour(QWidget* w, QPalette::ColorRole role, QColor colour);
inline QColor rgb(unsigned value) { return QColor::fromRgb(static_cast<QRgb>(value | 0xFF000000u)); }

// A panel with a lowered outer and a raised inner bevel (an etched frame), filled with `ground`.
void bevelPanel(QFrame* panel, QColor ground);
// A frame only: the same bevels, no background of its own.
void bevelFrame(QFrame* panel);

void place(QWidget* w, int left, int top, int width, int height);

// The empty caption of a dialog. An empty title is one the platform fills with the
// program's name, so the caption is one blank.
void emptyCaption(QWidget* dialog);

}  // namespace brelvane::look
