#include "app/Unit1.h"
#include "ui/buttons.h"

// Connects this tab's controls and timers to their handlers.
void TForm1::wireSystemTab() {
  const auto job = [this](QPushButton* button, void (TForm1::*handler)()) {
    connect(button, &QPushButton::clicked, this,
            [this, handler] { guardedJob([this, handler] { (this->*handler)(); }); });
  };
  job(unpackbtn1, &TForm1::unpackbtn1Click);
  job(BitBtn5, &TForm1::unpackbtn1Click);
  job(startbtn1, &TForm1::startbtn1Click);

  // Choosing a source starts no job, so it stays usable while another tab's job waits.
  connect(browse1, &QPushButton::clicked, this, [this] { guarded([this] { browse1Click(); }); });
  brelvane::onBecomesChecked(RadioButton1, this, [this] { guarded([this] { RadioButton1Click(); }); });
  brelvane::onBecomesChecked(RadioButton2, this, [this] { guarded([this] { RadioButton2Click(); }); });
  connect(Memo2, &TSizeBox::doubleClicked, this, [this] { guarded([this] { Memo2DblClick(); }); });

  connect(Timer2, &QTimer::timeout, this, [this] { guarded([this] { Timer2Timer(); }); });
  connect(Timer3, &QTimer::timeout, this, [this] { guarded([this] { Timer3Timer(); }); });
}
