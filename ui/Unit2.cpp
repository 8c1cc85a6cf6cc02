#include "ui/Unit2.h"

TF2::TF2(QWidget* parent) : QDialog(parent) { setObjectName("F2"); }
