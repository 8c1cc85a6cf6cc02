#pragma once
// The About dialog.
#include <QDialog>

class TF4 : public QDialog {
  Q_OBJECT
 public:
  explicit TF4(QWidget* parent = nullptr);
};
