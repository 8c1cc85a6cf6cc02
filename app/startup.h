#pragma once
// Start-up: the main window, then the unpack-options, build option and About dialogs.
#include <memory>

#include "services/prompts.h"

class TForm1;

// Creates Form1, F2, Form3 and F4 in that order (the dialogs hidden). `prompts` null means
// the real Qt boxes.
TForm1* createApplicationForms(std::unique_ptr<brelvane::Prompts> prompts = nullptr);
// Deletes what createApplicationForms made.
void destroyApplicationForms();
