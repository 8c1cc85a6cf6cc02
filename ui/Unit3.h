#pragma once
// The build option dialog: answers START of the system repack through Form1->l2.
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>

class TForm3 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm3(QWidget* parent = nullptr);

  QFrame* Panel1 = nullptr;
  QGroupBox* RadioGroup1 = nullptr;      // "Build Option": a frame only
  QRadioButton* RadioButton1 = nullptr;  // "Pack to SPARSE image"
  QRadioButton* RadioButton2 = nullptr;  // "Pack to RAW image Ext4"
  QPushButton* BitBtn1 = nullptr;        // "Start"
  QPushButton* BitBtn2 = nullptr;        // "Cancel"
  QCheckBox* CheckBox1 = nullptr;        // shows the main window's size mode, read-only

  void FormActivate();
  void RadioButton1Click();
  void RadioButton2Click();
  void BitBtn1Click();
  void BitBtn2Click();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};
