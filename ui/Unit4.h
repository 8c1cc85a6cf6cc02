#pragma once
// The About dialog: placed against the main window, its link opened through the prompt seam.
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "services/prompts.h"

class TF4 : public QDialog {
  Q_OBJECT
 public:
  TF4(QWidget* window, brelvane::Prompts& prompts);

  static inline const QString MakerPage = "https://varnholm.example/";

  QPushButton* BitBtn1 = nullptr;  // "Ok"
  QFrame* Panel1 = nullptr;
  QLabel* Label1 = nullptr;  // title
  QLabel* Label2 = nullptr;  // credit line
  QLabel* Label3 = nullptr;  // maker's name
  QLabel* Label6 = nullptr;  // its second word, in red
  QLabel* Label4 = nullptr;  // the maker's page, a link
  QLabel* Label5 = nullptr;  // the web site

  void FormActivate();
  void BitBtn1Click();
  void Label4MouseEnter();
  void Label4MouseLeave();
  void Label4Click();

  void setVisible(bool visible) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* window_;
  brelvane::Prompts& prompts_;
};
