/*
 * Gives the dialog its object name and adds no controls.
 */
#include "jobs/system/Unit3.h"

TForm3::TForm3(QWidget* parent) : QDialog(parent) { setObjectName("Form3"); }
