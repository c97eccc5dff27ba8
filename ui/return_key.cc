// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/return_key.h"

#include <QKeyEvent>

namespace ondrel {
namespace {

// Sees the button's key presses before it does. The click comes on the
// press, as a dialog's default button clicks.
class ReturnPresses : public QObject {
 public:
  explicit ReturnPresses(QAbstractButton* button) : QObject(button), button_(button) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        button_->click();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QAbstractButton* button_;
};

}  // namespace

void press_on_return(QAbstractButton* button) {
  button->installEventFilter(new ReturnPresses(button));
}

}  // namespace ondrel
