/*
 * Implements a read-only text pane that stores its content as a list of lines and paints just the
 * rows in view. Content changes end in changed(), which recomputes the scroll ranges, repaints and
 * emits textChanged. The vertical bar counts lines and the horizontal one pixels; painting and
 * mouse hit-testing use the same margin, line height and bar values, so they must change together.
 * The selection runs between anchor_ and cursor_ in either order. lines_ must hold at least one
 * entry, because widest_ indexes it and its last line is read unchecked.
 */
#include "ui/logview.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace brelvane {

namespace {

constexpr int kMargin = 4;  // around the text, as a text editor leaves it

bool isBreak(QChar c) {
  return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

}  // namespace

LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent) {
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  viewport()->setCursor(Qt::IBeamCursor);
  setFocusPolicy(Qt::StrongFocus);
  updateScrollBars();
}

// Continues the last line and starts a new one at each break. "a\r\nb" gives "a" and "b", as the
// pair counts as one break; a trailing break leaves a blank last line.
void LogView::addText(const QString& text) {
  qsizetype from = 0;
  auto endLine = [&](qsizetype to) {
    lines_.back() += QStringView(text).mid(from, to - from);
    // Widest means most characters, not most pixels, which spares measuring each line as it
    // arrives.
    if (lines_.back().size() > lines_[widest_].size()) widest_ = int(lines_.size() - 1);
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!isBreak(text[i])) continue;
    endLine(i);
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    lines_.append(QString());
    from = i + 1;
  }
  endLine(text.size());
}

void LogView::appendPlainText(const QString& text) {
  QScrollBar* bar = verticalScrollBar();
  // Read before the text is added, since the range grows in changed(); a reader who has scrolled
  // up is not pulled back down.
  const bool atEnd = bar->value() >= bar->maximum();
  // An empty pane already has a blank line for the text to go into.
  if (!isEmpty()) lines_.append(QString());
  addText(text);
  changed();
  if (atEnd) bar->setValue(bar->maximum());
}

void LogView::setPlainText(const QString& text) {
  lines_ = QStringList{QString()};
  widest_ = 0;
  addText(text);
  anchor_ = cursor_ = {};
  changed();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
}

void LogView::clear() { setPlainText(QString()); }

QString LogView::toPlainText() const { return lines_.join(u'\n'); }

void LogView::removeLine(int index) {
  if (index < 0 || index >= blockCount()) return;
  // The only line is blanked instead of removed, so the list never becomes empty.
  if (blockCount() == 1) return clear();
  lines_.removeAt(index);
  // Removal shifts the indices and may take the widest line itself, so the search starts over;
  // each removal costs a pass over all lines.
  widest_ = 0;
  for (int i = 1; i < blockCount(); ++i)
    if (lines_[i].size() > lines_[widest_].size()) widest_ = i;
  // The old ends may point past the text or at other lines now, so the selection is dropped.
  anchor_ = cursor_ = {};
  changed();
}

QString LogView::selectedText() const {
  // Puts the ends in text order, so a backward drag yields the same text. With lines "abc" and
  // "def", {0,1} to {1,2} gives "bc" and "de" joined by a line feed.
  const Spot a = std::min(anchor_, cursor_), b = std::max(anchor_, cursor_);
  if (a.line == b.line) return lines_[a.line].mid(a.column, b.column - a.column);
  QStringList parts{lines_[a.line].mid(a.column)};
  for (int l = a.line + 1; l < b.line; ++l) parts.append(lines_[l]);
  parts.append(lines_[b.line].left(b.column));
  return parts.join(u'\n');
}

void LogView::selectAll() {
  anchor_ = {};
  cursor_ = {blockCount() - 1, int(lines_.back().size())};
  viewport()->update();
}

void LogView::copy() const {
  if (!hasSelection()) return;
  QGuiApplication::clipboard()->setText(selectedText());
}

void LogView::changed() {
  updateScrollBars();
  viewport()->update();
  emit textChanged();
}

// Kept at 1 or more because visibleLines() and spotAt() divide by it.
int LogView::lineHeight() const { return std::max(1, fontMetrics().lineSpacing()); }

// Counts whole lines only: a viewport 108 high with lines of 20 gives (108 - 8) / 20 = 5.
int LogView::visibleLines() const { return std::max(1, (viewport()->height() - 2 * kMargin) / lineHeight()); }

int LogView::xOf(const QString& line, int column) const {
  return fontMetrics().horizontalAdvance(line.left(column));
}

void LogView::updateScrollBars() {
  const int shown = visibleLines();
  QScrollBar* v = verticalScrollBar();
  v->setRange(0, std::max(0, blockCount() - shown));
  v->setPageStep(shown);
  v->setSingleStep(1);
  const QString& widest = lines_[widest_];
  // The extra character width leaves room for the band that paintEvent draws after a selected line
  // break.
  const int width = xOf(widest, int(widest.size())) + 2 * kMargin + fontMetrics().averageCharWidth();
  QScrollBar* h = horizontalScrollBar();
  h->setRange(0, std::max(0, width - viewport()->width()));
  h->setPageStep(viewport()->width());
  h->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
}

LogView::Spot LogView::spotAt(const QPoint& pos) const {
  // A point above the viewport gives row -1, the line before the top one, so an upward drag
  // reaches it; the top margin counts as row 0.
  const int row = pos.y() < 0 ? -1 : std::max(0, (pos.y() - kMargin) / lineHeight());
  const int line = verticalScrollBar()->value() + row;
  if (line < 0) return {0, 0};
  if (line >= blockCount()) return {blockCount() - 1, int(lines_.back().size())};
  const QString& text = lines_[line];
  const int x = pos.x() + horizontalScrollBar()->value() - kMargin;
  // The last column whose left edge is at or before X, then the nearer edge.
  int lo = 0, hi = int(text.size());
  while (lo < hi) {
    // Rounding up is what ends the loop: with lo 0 and hi 1, rounding down would give mid 0 and lo
    // would never move.
    const int mid = (lo + hi + 1) / 2;
    if (xOf(text, mid) <= x)
      lo = mid;
    else
      hi = mid - 1;
  }
  // With edges at 10 and 18, x = 15 is 5 from the left and 3 from the right, so the right one
  // wins; a tie stays left.
  if (lo < text.size() && x - xOf(text, lo) > xOf(text, lo + 1) - x) ++lo;
  return {line, lo};
}

void LogView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.setFont(font());
  const QFontMetrics fm = fontMetrics();
  const int h = lineHeight(), first = verticalScrollBar()->value(), dx = horizontalScrollBar()->value();
  const Spot a = std::min(anchor_, cursor_), b = std::max(anchor_, cursor_);
  const QPalette& pal = palette();
  // Two rows beyond the whole ones cover a line cut off at the bottom edge.
  const int rows = viewport()->height() / h + 2;
  for (int k = 0; k < rows && first + k < blockCount(); ++k) {
    const int line = first + k;
    const QString& text = lines_[line];
    const int top = kMargin + k * h, left = kMargin - dx;
    p.setPen(pal.color(QPalette::Text));
    p.drawText(left, top + fm.ascent(), text);
    if (!hasSelection() || line < a.line || line > b.line) continue;
    const int x0 = xOf(text, line == a.line ? a.column : 0);
    // A selected line break shows as a little room after the line.
    const int x1 = line == b.line ? xOf(text, b.column) : xOf(text, int(text.size())) + fm.averageCharWidth();
    const QRect band(left + x0, top, x1 - x0, h);
    p.fillRect(band, pal.color(QPalette::Highlight));
    p.save();
    // The whole line is drawn again from the same origin but clipped to the band, so the
    // highlighted glyphs fall exactly on the plain ones.
    p.setClipRect(band);
    p.setPen(pal.color(QPalette::HighlightedText));
    p.drawText(left, top + fm.ascent(), text);
    p.restore();
  }
}

void LogView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  updateScrollBars();
}

void LogView::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  // A new font alters both line height and text widths, on which the two ranges depend.
  if (event->type() == QEvent::FontChange) updateScrollBars();
}

void LogView::keyPressEvent(QKeyEvent* event) {
  if (event == QKeySequence::Copy) return copy();
  if (event == QKeySequence::SelectAll) return selectAll();
  if (event == QKeySequence::MoveToStartOfDocument) return verticalScrollBar()->setValue(0);
  if (event == QKeySequence::MoveToEndOfDocument)
    return verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  QAbstractScrollArea::keyPressEvent(event);
}

void LogView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  cursor_ = spotAt(event->position().toPoint());
  // With Shift held the old anchor stays, so the click extends the selection.
  if (!(event->modifiers() & Qt::ShiftModifier)) anchor_ = cursor_;
  selecting_ = true;
  viewport()->update();
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_) return QAbstractScrollArea::mouseMoveEvent(event);
  const QPoint pos = event->position().toPoint();
  // Dragging past an edge scrolls on.
  if (pos.y() < 0) verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
  if (pos.y() > viewport()->height())
    verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  // Taken after the scrolling above, because spotAt() reads the bar's new value.
  cursor_ = spotAt(pos);
  viewport()->update();
}

void LogView::mouseReleaseEvent(QMouseEvent* event) {
  if (!selecting_ || event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
  selecting_ = false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Only platforms with a separate mouse selection, such as X11, get the text here; the ordinary
  // clipboard is left to copy().
  if (clipboard->supportsSelection() && hasSelection())
    clipboard->setText(selectedText(), QClipboard::Selection);
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseDoubleClickEvent(event);
  const Spot at = spotAt(event->position().toPoint());
  const QString& text = lines_[at.line];
  // Grows outwards from the clicked column: column 5 in "foo_bar baz" selects 0 to 7. Away from
  // any word both ends stay put and the selection is empty.
  int from = at.column, to = at.column;
  while (from > 0 && isWordChar(text[from - 1])) --from;
  while (to < text.size() && isWordChar(text[to])) ++to;
  anchor_ = {at.line, from};
  cursor_ = {at.line, to};
  // Ends any drag, so moving the mouse before the button is released does not disturb the selected
  // word.
  selecting_ = false;
  viewport()->update();
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* copyAction = menu.addAction(tr("&Copy"), this, &LogView::copy);
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setEnabled(hasSelection());
  menu.addSeparator();
  menu.addAction(tr("Select All"), this, &LogView::selectAll)->setShortcut(QKeySequence::SelectAll);
  menu.exec(event->globalPos());
}

}  // namespace brelvane
