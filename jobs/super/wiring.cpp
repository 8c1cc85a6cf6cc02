#include "app/Unit1.h"
#include "ui/buttons.h"

// Connects this tab's controls to their handlers.
void TForm1::wireSuperTab() {
  connect(startbtn4, &QPushButton::clicked, this, [this] { guardedJob([this] { startbtn4Click(); }); });
  // Choosing a source starts no job, so it stays usable while another tab's job waits.
  connect(browse8, &QPushButton::clicked, this, [this] { guarded([this] { browse8Click(); }); });
  brelvane::onBecomesChecked(rb6, this, [this] { guarded([this] { rb6Click(); }); });
  brelvane::onBecomesChecked(rb7, this, [this] { guarded([this] { rb7Click(); }); });
  connect(Memoe, &TSizeBox::doubleClicked, this, [this] { guarded([this] { MemoeDblClick(); }); });
}
