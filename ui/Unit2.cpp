#include "ui/Unit2.h"

#include "ui/lookkit.h"

using namespace brelvane::look;

TF2::TF2(QWidget* parent) : QDialog(parent) {
  setObjectName("F2");
  brelvane::look::emptyCaption(this);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(241, 185);
  setFont(pixelFont("MS Sans Serif", 11));
  move(491, 197);  // its designed place on the screen; each showing keeps the last one

  // Two bare frames; the radio buttons lie over them and share the dialog as parent.
  RadioGroup1 = make<QGroupBox>(this, "RadioGroup1");
  place(RadioGroup1, 16, 10, 209, 129);
  setColour(RadioGroup1, QPalette::Window, threeDLight());
  RadioGroup1->setAutoFillBackground(true);

  RadioGroup2 = make<QGroupBox>(this, "RadioGroup2");
  RadioGroup2->setTitle("Unpack new image ");
  place(RadioGroup2, 32, 24, 177, 97);
  RadioGroup2->setFont(pixelFont("Comic Sans MS", 13));
  setTextColour(RadioGroup2, QPalette::WindowText, rgb(0x400000));
  setColour(RadioGroup2, QPalette::Window, threeDLight());
  RadioGroup2->setAutoFillBackground(true);

  RadioButton1 = make<QRadioButton>(this, "RadioButton1");
  RadioButton1->setText("Clear old system folder");
  place(RadioButton1, 50, 56, 151, 17);
  RadioButton1->setFont(pixelFont("Comic Sans MS", 11));
  RadioButton1->setChecked(true);

  RadioButton2 = make<QRadioButton>(this, "RadioButton2");
  RadioButton2->setText("Save it to system_last");
  place(RadioButton2, 50, 80, 137, 17);
  RadioButton2->setFont(pixelFont("Comic Sans MS", 11));

  BitBtn1 = make<QPushButton>(this, "BitBtn1");
  BitBtn1->setText("Ok");
  place(BitBtn1, 24, 148, 75, 25);
  BitBtn2 = make<QPushButton>(this, "BitBtn2");
  BitBtn2->setText("Cancel");
  place(BitBtn2, 104, 148, 75, 25);

  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
}

// Neither button reads or applies the choice: the radio buttons only keep it.
void TF2::BitBtn1Click() { hide(); }

void TF2::BitBtn2Click() { hide(); }
