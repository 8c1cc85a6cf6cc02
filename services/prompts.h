#pragma once
// Everything modal or outside the window goes through this seam: message boxes, the
// file-open dialog, the folder browser, the shell's "open", the beep and modal dialogs.
// The program uses QtPrompts (ui/); tests use ScriptedPrompts (tests/support) to answer.
#include <QString>

class QDialog;

namespace brelvane {

enum class BoxKind {
  Plain,         // OK only: refusals and failures
  Information,   // Yes only: finished builds
  Confirmation,  // Yes and No
  Error,         // the application's error report (OK)
};

enum class Answer { Ok, Yes, No, Closed };

// The state of the one file-open dialog that every Browse button shares.
struct OpenDialog {
  QString Filter;  // "Name|pattern|Name|pattern"
  QString InitialDir;
  QString FileName;  // the chosen file after a confirmed Execute
};

class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual Answer message(BoxKind kind, const QString& text) = 0;
  // Shows the file-open dialog; true and dialog.FileName set when a file was chosen.
  virtual bool openFile(OpenDialog& dialog) = 0;
  // The folder browser; true and `folder` set (no trailing separator) when one was chosen.
  virtual bool selectFolder(const QString& title, QString& folder) = 0;
  virtual void openFolder(const QString& folder) = 0;  // in the desktop's file browser
  virtual void openUrl(const QString& url) = 0;
  virtual void beep() = 0;
  virtual int showModal(QDialog& dialog) = 0;  // returns the dialog's result
};

}  // namespace brelvane
