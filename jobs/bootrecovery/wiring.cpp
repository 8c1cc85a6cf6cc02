#include "app/Unit1.h"

// Connects this tab's controls and timers to their handlers.
void TForm1::wireBootRecoveryTabs() {
  auto job = [this](QPushButton* button, void (TForm1::*handler)()) {
    connect(button, &QPushButton::clicked, this,
            [this, handler] { guardedJob([this, handler] { (this->*handler)(); }); });
  };
  job(unpackbtn3, &TForm1::unpackbtn3Click);
  job(repackbtn3, &TForm1::repackbtn3Click);
  job(unpackbtn4, &TForm1::unpackbtn4Click);
  job(repackbtn4, &TForm1::repackbtn4Click);
  // Choosing an image starts no job, so Browse stays usable while a job waits (the boot
  // tab's then enables Unpack, which only beeps until the wait is over).
  const auto plain = [this](QPushButton* button, void (TForm1::*handler)()) {
    connect(button, &QPushButton::clicked, this,
            [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
  };
  plain(Browse5, &TForm1::Browse5Click);
  plain(Browse6, &TForm1::Browse6Click);
  plain(BitBtn1, &TForm1::BitBtn1Click);
}
