// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/message_box.h"

#include <QChildEvent>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTextBoundaryFinder>

namespace ondrel {
namespace {

// A run of this many characters without a space fits on a line of a box,
// whose text Qt wraps at about 500 pixels; a longer one may be broken
// anywhere.
constexpr int kLongestUnbrokenRun = 40;

// The text with a zero-width space between the characters of each run
// longer than kLongestUnbrokenRun, so that a long file name without spaces
// wraps instead of widening the box beyond the screen, where it is cut off.
QString breakable(const QString& text) {
  QString shown;
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  qsizetype run_start = 0;
  for (qsizetype at = 0; at < text.size();) {
    const qsizetype next = characters.toNextBoundary();
    const QStringView character = QStringView(text).sliced(at, next - at);
    if (character.front().isSpace()) {
      run_start = shown.size() + 1;
    } else if (shown.size() - run_start >= kLongestUnbrokenRun) {
      shown += QChar(0x200B);
    }
    shown += character;
    at = next;
  }
  return shown;
}

// Qt gives a box a text column of about 500 pixels, and a box for several
// long names, wrapped in it, can grow taller than a small screen (at a
// scale of 2 its OK button went below the edge). Such a box is made wider,
// as far as Qt lets a box grow (the screen's width on a screen up to 1024
// wide), until it fits the screen's height. Any other box is left as Qt
// lays it out as it shows: it wraps a text only when the label's least
// width exceeds that column, so a least width of ours below it would keep
// a text of one long name on one line, cut at the box's edge.
void no_taller_than_the_screen(QMessageBox* box, QLabel* label) {
  const QScreen* screen = box->parentWidget() ? box->parentWidget()->screen() : box->screen();
  const QSize room = screen->availableGeometry().size();
  const int widest_box = room.width() <= 1024 ? room.width() : qMin(room.width() - 480, 1000);
  const int column = qMin(room.width() / 2, 500);  // Qt's, for a text that wraps
  label->setWordWrap(true);
  const QSize chrome = box->sizeHint() - label->sizeHint();
  // The window manager's title bar and border, which the box does not count.
  constexpr int kFrame = 40;
  int width = column - chrome.width();  // the label's, in that column
  bool wider = false;
  while (width + chrome.width() + kFrame < widest_box &&
         label->heightForWidth(width) + chrome.height() + kFrame > room.height()) {
    width += 10;
    wider = true;
  }
  if (wider) label->setMinimumWidth(width);
}

// Lets the words of `box` that are too long for a line wrap anywhere. What
// assistive technology hears stays the text itself. Such a text cannot be
// selected: a copy of it would carry the zero-width spaces into a path
// pasted elsewhere.
void wrap_long_words(QMessageBox* box) {
  auto* label = box->findChild<QLabel*>("qt_msgbox_label");
  if (label == nullptr) return;
  const QString text = label->text();
  const QString shown = breakable(text);
  if (shown == text) return;
  label->setAccessibleName(text);
  label->setText(shown);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  no_taller_than_the_screen(box, label);
}

// Tells each box opened by the object it watches that its text is plain,
// once the box is built and before it shows.
class PlainTextBoxes : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildPolished) {
      auto* box = qobject_cast<QMessageBox*>(static_cast<QChildEvent*>(event)->child());
      if (box != nullptr) {
        box->setTextFormat(Qt::PlainText);
        wrap_long_words(box);
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// A modal box over `parent` with one OK button, as QMessageBox's static
// functions make it, but with the text shown as it is: they guess from the
// text whether it is markup, and a file name may look like markup.
void show_box(QWidget* parent, QMessageBox::Icon icon, const std::string& title,
              const std::string& message) {
  QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(message),
                  QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Ok);
  wrap_long_words(&box);
  box.exec();
}

}  // namespace

void show_boxes_as_plain_text(QObject& opener) {
  opener.installEventFilter(new PlainTextBoxes(&opener));
}

Notifier make_notifier(QWidget* parent) {
  return {
      .show_error =
          [parent](const std::string& title, const std::string& message) {
            show_box(parent, QMessageBox::Critical, title, message);
          },
      .show_info =
          [parent](const std::string& title, const std::string& message) {
            show_box(parent, QMessageBox::Information, title, message);
          },
  };
}

}  // namespace ondrel
