#pragma once
// The unpack-options dialog: shown modelessly, keeps its choice, affects nothing.
#include <QDialog>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>

class TF2 : public QDialog {
  Q_OBJECT
 public:
  explicit TF2(QWidget* parent = nullptr);
  QString path;  // declared by the dialog; nothing sets or reads it

  QGroupBox* RadioGroup1 = nullptr;
  QGroupBox* RadioGroup2 = nullptr;
  QRadioButton* RadioButton1 = nullptr;  // "Clear old system folder"
  QRadioButton* RadioButton2 = nullptr;  // "Save it to system_last"
  QPushButton* BitBtn1 = nullptr;        // "Ok"
  QPushButton* BitBtn2 = nullptr;        // "Cancel"

  void BitBtn1Click();
  void BitBtn2Click();
};
