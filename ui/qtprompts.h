#pragma once
// The prompt seam answered by the user: Qt's message boxes, file and folder dialogs.
#include "services/prompts.h"

class QWidget;

namespace brelvane {

class QtPrompts : public Prompts {
 public:
  explicit QtPrompts(QWidget* owner) : owner_(owner) {}
  Answer message(BoxKind kind, const QString& text) override;
  bool openFile(OpenDialog& dialog) override;
  bool selectFolder(const QString& title, QString& folder) override;
  void openFolder(const QString& folder) override;
  void openUrl(const QString& url) override;
  void beep() override;
  int showModal(QDialog& dialog) override;

 private:
  QWidget* owner_;
};

}  // namespace brelvane
