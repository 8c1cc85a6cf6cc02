#include "ui/Unit4.h"

TF4::TF4(QWidget* parent) : QDialog(parent) { setObjectName("F4"); }
