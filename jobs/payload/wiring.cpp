#include "app/Unit1.h"

// Connects this tab's controls to their handlers.
void TForm1::wirePayloadTab() {
  connect(startbtn3, &QPushButton::clicked, this, [this] { guardedJob([this] { startbtn3Click(); }); });
  // Choosing a payload starts no job, so Browse stays usable while another tab's job waits.
  connect(browse7, &QPushButton::clicked, this, [this] { guarded([this] { browse7Click(); }); });
}
