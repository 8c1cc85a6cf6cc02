#include "app/Unit1.h"

// Connects this tab's controls and timers to their handlers.
void TForm1::wireNewDatTab() {
  const auto job = [this](QPushButton* button, void (TForm1::*handler)()) {
    connect(button, &QPushButton::clicked, this,
            [this, handler] { guardedJob([this, handler] { (this->*handler)(); }); });
  };
  job(unpackbtn2, &TForm1::unpackbtn2Click);
  job(startbtn2, &TForm1::startbtn2Click);

  // Choosing a file or folder starts no job: these stay usable while a job waits.
  const auto choice = [this](QPushButton* button, void (TForm1::*handler)()) {
    connect(button, &QPushButton::clicked, this,
            [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
  };
  choice(browse2, &TForm1::browse2Click);
  choice(browse3, &TForm1::browse3Click);
  choice(Browse4, &TForm1::Browse4Click);

  // The mode handlers run when a button becomes ticked, not on every click.
  connect(rb3, &QRadioButton::toggled, this, [this](bool ticked) {
    if (ticked) guarded([this] { rb3Click(); });
  });
  connect(rb4, &QRadioButton::toggled, this, [this](bool ticked) {
    if (ticked) guarded([this] { rb4Click(); });
  });
  connect(CheckBox5, &QCheckBox::clicked, this, [this] { guarded([this] { CheckBox5Click(); }); });
  connect(Memob, &TSizeBox::doubleClicked, this, [this] { guarded([this] { MemobDblClick(); }); });

  const auto tick = [this](QTimer* timer, void (TForm1::*handler)()) {
    connect(timer, &QTimer::timeout, this,
            [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
  };
  tick(Timer4, &TForm1::Timer4Timer);
  tick(Timer7, &TForm1::Timer7Timer);
  tick(Timer4b, &TForm1::Timer4bTimer);
  tick(Timer5, &TForm1::Timer5Timer);
  tick(Timer6, &TForm1::Timer6Timer);
}
