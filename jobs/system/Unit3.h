#pragma once
// The build option dialog: answers START of the system repack through Form1->l2.
#include <QDialog>

class TForm3 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm3(QWidget* parent = nullptr);
};
