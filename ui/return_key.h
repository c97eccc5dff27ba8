// SPDX-License-Identifier: GPL-3.0-or-later
// Return on a focused button, as in a dialog.

#ifndef ONDREL_UI_RETURN_KEY_H_
#define ONDREL_UI_RETURN_KEY_H_

#include <QAbstractButton>

namespace ondrel {

// Makes Return, and Enter on the keypad, click `button` while it has the
// keyboard focus, as Space does. A push button outside a dialog answers
// Space alone unless it is made a default button, which changes its look.
void press_on_return(QAbstractButton* button);

}  // namespace ondrel

#endif  // ONDREL_UI_RETURN_KEY_H_
