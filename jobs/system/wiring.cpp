#include "app/Unit1.h"

// Connects this tab's controls and timers to their handlers.
void TForm1::wireSystemTab() {}
