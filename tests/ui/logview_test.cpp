// The log pane keeps text as a plain text editor does, and a person scrolls, selects and copies
// it through the real mouse, keyboard and clipboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include "app/Unit1.h"
#include "ui/logpane.h"
#include "window_support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

// Each step, done to both panes: append TEXT, replace everything by it, or clear.
struct Step {
  enum { Append, Set, Clear } op;
  // Unused by Clear, whose steps pass an empty string to fill the field.
  QString text;
};

TEST(LogView, HoldsWhatAPlainTextEditorHolds) {
  // U+2029 is Qt's own paragraph break. The editor splits a block on it and gives it back as a
  // newline, so "x" + ps + "y" counts as two lines.
  const QString ps(QChar::ParagraphSeparator);
  // The cases aim at line breaks. In the third, the first append gives five lines (dos, line, mac,
  // a blank one, end), with "\r\n" counting as one break, and the second append adds two more. In
  // the first, appending "" to an empty pane makes no line, so "a" becomes line one.
  const std::vector<std::vector<Step>> cases = {
      {{Step::Append, ""}, {Step::Append, "a"}},
      {{Step::Append, "first"}, {Step::Append, ""}, {Step::Append, "third\n"}},
      {{Step::Append, "dos\r\nline\rmac\n\nend"}, {Step::Append, "x" + ps + "y"}},
      {{Step::Set, "one\ntwo"}, {Step::Append, "three"}, {Step::Clear, ""}, {Step::Append, "after"}},
      {{Step::Set, ""}, {Step::Append, "\n"}, {Step::Append, "\n"}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    QPlainTextEdit editor;
    LogView pane;
    for (const Step& s : cases[c]) {
      // The comma keeps both calls under the one condition. Written as two statements, the pane's
      // call would run for every kind of step.
      if (s.op == Step::Append) editor.appendPlainText(s.text), pane.appendPlainText(s.text);
      if (s.op == Step::Set) editor.setPlainText(s.text), pane.setPlainText(s.text);
      if (s.op == Step::Clear) editor.clear(), pane.clear();
      // Comparing after each step, not once at the end, catches a difference that a later Set or
      // Clear would wipe out.
      EXPECT_EQ(pane.toPlainText(), editor.toPlainText()) << "case " << c;
      // An empty QTextDocument still has one block, while lineCount() is zero for an empty pane,
      // so the empty case is mapped by hand.
      EXPECT_EQ(lineCount(&pane), editor.document()->isEmpty() ? 0 : editor.document()->blockCount())
          << "case " << c;
    }
  }
}

TEST(LogView, DeletesOneLineWithItsBreak) {
  LogView pane;
  setLines(&pane, {"a", "b", "c"});
  // Indexes start at 0, so this takes out "b" together with one line break; a blank line left
  // behind would give "a\n\nc".
  deleteLine(&pane, 1);
  EXPECT_EQ(pane.toPlainText(), "a\nc");
  deleteLastLine(&pane);
  EXPECT_EQ(pane.toPlainText(), "a");
  deleteLine(&pane, 5);  // no such line
  deleteLastLine(&pane);
  // Removing the sole line leaves zero lines, not one blank line.
  EXPECT_EQ(lineCount(&pane), 0);
  deleteLastLine(&pane);
  EXPECT_EQ(lineCount(&pane), 0);
}

TEST(LogView, FollowsTheEndUnlessScrolledBack) {
  WindowFixture window(true);
  TForm1& form = window.form();
  form.show();
  // The scroll range depends on the real size of the viewport, so the window must be on screen
  // before the bar's values mean anything.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QScrollBar* bar = form.Memo1->verticalScrollBar();
  QStringList many;
  for (int i = 0; i < 300; ++i) many << "line " + QString::number(i);
  // The 300 lines arrive in a single append, far more than the pane can show, so the bar gets a
  // range and the pane must jump to its end.
  form.Memo1->appendPlainText(many.join('\n'));
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  QTest::keyClick(form.Memo1, Qt::Key_Home, Qt::ControlModifier);  // back to the start
  EXPECT_EQ(bar->value(), 0);
  // With the view at the top, an append must not move it, or a reader would lose the place while
  // the log grows.
  form.Memo1->appendPlainText("more");
  EXPECT_EQ(bar->value(), 0);
  // Going back to the end by keyboard is enough to make later appends scroll along again.
  QTest::keyClick(form.Memo1, Qt::Key_End, Qt::ControlModifier);
  form.Memo1->appendPlainText("and more");
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(LogView, SelectsWithTheMouseAndCopies) {
  WindowFixture window(true);
  TForm1& form = window.form();
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  TLogPane* pane = form.Memo1;
  pane->setPlainText("alpha beta\ngamma_delta epsilon\nzeta");
  QWidget* view = pane->viewport();
  // Rows are aimed at through the font's line spacing, so the clicks still hit them when a
  // substitute font is used. With a spacing of 14, the first row is pressed at y = 11 and the
  // second at y = 25.
  const int line = pane->fontMetrics().lineSpacing();
  QClipboard* clipboard = QApplication::clipboard();

  // From the start of the first line to the far right of the second.
  QTest::mousePress(view, Qt::LeftButton, {}, QPoint(1, line / 2 + 4));
  QTest::mouseMove(view, QPoint(view->width() - 2, line + line / 2 + 4));
  QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width() - 2, line + line / 2 + 4));
  // Copying goes through the key press and the system clipboard, so the shortcut, the selection
  // and the text conversion are tested together. The rows must be joined by a plain newline.
  QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "alpha beta\ngamma_delta epsilon");

  // A double click takes the word under the pointer.
  const int x = 4 + pane->fontMetrics().horizontalAdvance("gam");
  // The point lies after "gam", inside the word. The underscore counts as a word character, so the
  // whole of "gamma_delta" is taken and not just "gamma".
  QTest::mouseDClick(view, Qt::LeftButton, {}, QPoint(x, line + line / 2 + 4));
  QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "gamma_delta");

  QTest::keyClick(pane, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), pane->toPlainText());
}

}  // namespace
