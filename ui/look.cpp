#include "app/Unit1.h"

// Places, sizes, fonts, colours and pictures of the main window.
void TForm1::applyLook() {}

void TForm1::Memo1DblClick() {}
