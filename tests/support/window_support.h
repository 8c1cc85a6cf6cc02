#pragma once
// Driving the window in tests: a scripted prompt seam that records every prompt and gives
// queued answers, and a fixture with a temporary program folder whose Bin/ holds the real tools.
#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

#include "services/prompts.h"
#include "support.h"

class TForm1;

namespace testsupport {

class ScriptedPrompts : public brelvane::Prompts {
 public:
  // Every prompt in order: "Plain: text", "Error: text", "Information: text",
  // "Confirmation: text", "openFile: FILTER | INITIALDIR", "selectFolder: TITLE",
  // "openFolder: PATH", "openUrl: URL", "beep", "modal: OBJECTNAME".
  QStringList log;
  QStringList unexpected;  // prompts that found no queued answer

  std::deque<brelvane::Answer> answers;  // Information and Confirmation boxes (Plain/Error answer Ok)
  std::deque<QString> files;             // openFile: a path, or "" for Cancel
  std::deque<QString> folders;           // selectFolder: a path, or "" for Cancel
  // showModal: acts on the dialog (click its buttons...) and returns its result.
  std::deque<std::function<int(QDialog&)>> modals;

  brelvane::OpenDialog lastOpenDialog;

  brelvane::Answer message(brelvane::BoxKind kind, const QString& text) override;
  bool openFile(brelvane::OpenDialog& dialog) override;
  bool selectFolder(const QString& title, QString& folder) override;
  void openFolder(const QString& folder) override;
  void openUrl(const QString& url) override;
  void beep() override;
  int showModal(QDialog& dialog) override;

  // The texts of the message boxes only (any kind), in order.
  QStringList messages() const;
};

// A window test: a temporary program folder (with a Bin of links to the built tools) made the working
// directory and the program's folder, and the four forms created with scripted prompts.
class WindowFixture {
 public:
  // `realDialogs`: the program's own Qt boxes and dialogs answer (drive them with
  // ModalDriver); prompts() must not be used then.
  explicit WindowFixture(bool realDialogs = false);
  ~WindowFixture();
  TForm1& form() { return *form_; }
  ScriptedPrompts& prompts() { return *prompts_; }
  const fs::path& programFolder() const { return dir_.path(); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  fs::path previousCwd_;
  ScriptedPrompts* prompts_ = nullptr;
  TForm1* form_ = nullptr;
};

// Lines of the log pane.
QStringList logLines(TForm1& form);

// Puts a script in place of a tool in the program folder's Bin: it waits until a file "go"
// exists in its working directory, then runs the real tool.
void gateTool(WindowFixture& fixture, const std::string& name);
// Once a job waits for its tool, runs `act` (the tool is surely running then), then lets
// a gated tool go by writing "go" into `toolDir`. Call it before starting the job.
void whenTheToolRuns(const fs::path& toolDir, std::function<void()> act);

// Answers the real modal dialogs as a user would: each action gets the next modal dialog
// that opens (a message box, a file dialog, the build option dialog), in order; the texts of
// the message boxes are kept. A dialog that opens with no action left is closed with
// Escape and noted in `unexpected`.
class ModalDriver {
 public:
  ModalDriver();
  ~ModalDriver();
  ModalDriver(const ModalDriver&) = delete;
  ModalDriver& operator=(const ModalDriver&) = delete;
  void then(std::function<void(QDialog&)> act);
  // Presses `key` on the dialog's focused widget, as the keyboard would.
  static void press(QDialog& dialog, int key);
  // Chooses `path` in a file or folder dialog and accepts it.
  static void choose(QDialog& dialog, const QString& path);
  QStringList texts;
  QStringList unexpected;
  bool idle() const { return acts_.empty(); }

 private:
  void poll();
  QTimer* timer_;
  std::deque<std::function<void(QDialog&)>> acts_;
};

// A mount made for one test and undone after it: a folder seen read-only, or a small tmpfs
// over it. Tests that need one skip where the machine does not let them mount (not root):
// a read-only folder then falls back to its permissions, which bind everyone but root.
class TestMount {
 public:
  static std::unique_ptr<TestMount> readOnly(const fs::path& dir);
  static std::unique_ptr<TestMount> smallDisk(const fs::path& dir, std::size_t bytes);
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

 private:
  explicit TestMount(fs::path dir, bool mounted) : dir_(std::move(dir)), mounted_(mounted) {}
  fs::path dir_;
  bool mounted_;
};

}  // namespace testsupport
