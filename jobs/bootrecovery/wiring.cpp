#include "app/Unit1.h"

// Connects this tab's controls and timers to their handlers.
void TForm1::wireBootRecoveryTabs() {
  auto job = [this](QPushButton* button, void (TForm1::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] { guardedJob([this, handler] { (this->*handler)(); }); });
  };
  job(Browse5, &TForm1::Browse5Click);
  job(unpackbtn3, &TForm1::unpackbtn3Click);
  job(repackbtn3, &TForm1::repackbtn3Click);
  job(Browse6, &TForm1::Browse6Click);
  job(unpackbtn4, &TForm1::unpackbtn4Click);
  job(repackbtn4, &TForm1::repackbtn4Click);
  connect(BitBtn1, &QPushButton::clicked, this, [this] { guarded([this] { BitBtn1Click(); }); });
}
