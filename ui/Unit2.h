#pragma once
// The unpack-options dialog: shown modelessly, keeps its choice, affects nothing.
#include <QDialog>

class TF2 : public QDialog {
  Q_OBJECT
 public:
  explicit TF2(QWidget* parent = nullptr);
  QString path;  // declared by the dialog; nothing sets or reads it
};
