/*
 * Builds a fixed-size option dialog whose answer travels through the text of Form1->l2 instead of
 * a member of its own. A radio button that becomes checked writes "sparse" or "raw" there, Start
 * accepts without touching it, and Cancel or a plain Escape empties it before rejecting. Showing
 * the dialog writes nothing to l2, so an untouched choice leaves whatever text was there. Each
 * show event runs FormActivate, which places the dialog against the main window and copies the
 * size mode into the disabled check box.
 */
#include "ui/Unit3.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPalette>

#include "app/Unit1.h"
#include "ui/buttons.h"
#include "ui/lookkit.h"

namespace {
// Sizes are in pixels, not points, so the text keeps fitting the fixed pixel geometry whatever the
// screen's DPI.
QFont pixelFont(const QString& family, int px, bool bold) {
  QFont f(family);
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

void setTextColour(QWidget* w, QPalette::ColorRole role, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(role, colour);
  w->setPalette(p);
}
}  // namespace

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
  setObjectName("Form3");
  brelvane::look::emptyCaption(this);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(310, 208);
  setFont(pixelFont("MS Sans Serif", 11, false));
  // Despite its name the helper sets whichever palette role it is given; here the dialog's
  // background takes the application's Midlight shade.
  setTextColour(this, QPalette::Window, QApplication::palette().color(QPalette::Midlight));
  setAutoFillBackground(true);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setGeometry(20, 16, 273, 129);
  Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken);  // lowered outer, raised inner bevel

  RadioGroup1 = new QGroupBox("Build Option", Panel1);
  RadioGroup1->setObjectName("RadioGroup1");
  RadioGroup1->setGeometry(16, 14, 241, 99);
  RadioGroup1->setFont(pixelFont("MS Serif", 13, true));
  setTextColour(RadioGroup1, QPalette::WindowText, Qt::red);

  const QFont choice = pixelFont("MS Sans Serif", 13, true);
  // Both radio buttons are children of Panel1, not of the group box, so they exclude each other
  // through that shared parent and their coordinates count from the panel.
  RadioButton1 = new QRadioButton("Pack to SPARSE image", Panel1);
  RadioButton1->setObjectName("RadioButton1");
  RadioButton1->setGeometry(40, 48, 193, 17);
  RadioButton1->setFont(choice);
  RadioButton1->setChecked(true);
  RadioButton2 = new QRadioButton("Pack to RAW image Ext4", Panel1);
  RadioButton2->setObjectName("RadioButton2");
  RadioButton2->setGeometry(40, 72, 193, 17);
  RadioButton2->setFont(choice);
  RadioButton1->raise();  // over the group's frame
  RadioButton2->raise();

  BitBtn1 = new QPushButton("Start", this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(20, 162, 74, 30);
  BitBtn1->setFont(pixelFont("MS Sans Serif", 11, true));
  setTextColour(BitBtn1, QPalette::ButtonText, QColor(0, 0, 128));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Return could then press
  // one that has no focus.
  BitBtn1->setAutoDefault(false);
  BitBtn2 = new QPushButton("Cancel", this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setGeometry(100, 162, 73, 30);
  BitBtn2->setFont(pixelFont("MS Sans Serif", 11, true));
  setTextColour(BitBtn2, QPalette::ButtonText, Qt::black);
  BitBtn2->setAutoDefault(false);

  CheckBox1 = new QCheckBox("Auto calculate size", this);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox1->setGeometry(182, 175, 113, 17);
  CheckBox1->setFont(pixelFont("MS Sans Serif", 11, false));
  setTextColour(CheckBox1, QPalette::WindowText, Qt::black);
  CheckBox1->setChecked(true);
  CheckBox1->setEnabled(false);

  setTabOrder(RadioGroup1, RadioButton1);
  setTabOrder(RadioButton1, RadioButton2);
  setTabOrder(RadioButton2, BitBtn1);
  setTabOrder(BitBtn1, BitBtn2);
  setTabOrder(BitBtn2, CheckBox1);

  // The helper listens for clicks, so the setChecked above runs no handler and leaves l2 alone.
  brelvane::onBecomesChecked(RadioButton1, this, [this] { RadioButton1Click(); });
  brelvane::onBecomesChecked(RadioButton2, this, [this] { RadioButton2Click(); });
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
  // No default button: Return presses the focused button only.
  brelvane::pressOnEnter(this);
}

// Each showing places the dialog anew at fixed offsets from the main window.
void TForm3::FormActivate() {
  // Without a main window the dialog keeps its place and its check box as they are.
  if (!Form1) return;
  const QPoint place(Form1->x() + 124, Form1->y() + 70);
  // Before its first showing the dialog's frame is unknown and a move would put its client
  // area at the place, a title bar too high; the main window's frame stands in for its own.
  if (frameGeometry() == geometry())
    setGeometry(QRect(place + (Form1->geometry().topLeft() - Form1->frameGeometry().topLeft()), size()));
  else
    move(place);
  // Text and tick come from two different widgets: the wording follows whether Memo2 is read-only,
  // the tick follows the main window's own check box.
  CheckBox1->setText(Form1->Memo2->isReadOnly() ? "Auto calc size" : "Manual size");
  CheckBox1->setChecked(Form1->CheckBox1->isChecked());
}

void TForm3::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

// Escape is the Cancel button; the close box (reject) leaves the answer as it is, like Start.
void TForm3::keyPressEvent(QKeyEvent* event) {
  // QDialog would answer Escape with a bare reject(), leaving the chosen format in l2; going
  // through the button empties it first.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    BitBtn2->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TForm3::RadioButton1Click() {
  if (Form1) Form1->l2->setText("sparse");
}

void TForm3::RadioButton2Click() {
  if (Form1) Form1->l2->setText("raw");
}

void TForm3::BitBtn1Click() { accept(); }

// The text is emptied before reject(), so code that runs when the dialog finishes already finds no
// answer.
void TForm3::BitBtn2Click() {
  if (Form1) Form1->l2->setText("");
  reject();
}
