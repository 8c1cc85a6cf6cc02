#pragma once
// A read-only pane of text lines for long tool listings. It keeps the lines in a list and draws
// only those in view: a text document spends thousands of instructions on every line it takes
// in, which shows as lost time while a tool lists 60 000 files. Text goes in and comes out as
// with a plain text editor (the same lines, the same breaks); the user scrolls, selects with the
// mouse or keyboard and copies.
#include <QAbstractScrollArea>
#include <QString>
#include <QStringList>
#include <compare>

namespace brelvane {

class LogView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit LogView(QWidget* parent = nullptr);

  // Adds TEXT as a new line (its own breaks start further lines), or as the first when the pane
  // is empty. A pane scrolled to its end stays there.
  void appendPlainText(const QString& text);
  void setPlainText(const QString& text);
  void clear();
  // The lines joined by '\n'.
  QString toPlainText() const;

  bool isEmpty() const { return lines_.size() == 1 && lines_.front().isEmpty(); }
  // Lines held: an empty pane still holds one, empty.
  int blockCount() const { return int(lines_.size()); }
  void removeLine(int index);

  // The selected text, lines joined by '\n'.
  QString selectedText() const;
  void selectAll();
  void copy() const;

 signals:
  void textChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  struct Spot {
    int line = 0, column = 0;
    auto operator<=>(const Spot&) const = default;  // by line, then column
  };

  bool hasSelection() const { return anchor_ != cursor_; }
  void addText(const QString& text);  // onto the last line; breaks start new ones
  void changed();
  void updateScrollBars();
  int lineHeight() const;
  int visibleLines() const;
  Spot spotAt(const QPoint& viewportPos) const;
  int xOf(const QString& line, int column) const;

  QStringList lines_{QString()};
  int widest_ = 0;  // index of the longest line seen, by characters
  Spot anchor_, cursor_;
  bool selecting_ = false;
};

}  // namespace brelvane
