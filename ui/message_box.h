// SPDX-License-Identifier: GPL-3.0-or-later
// The program's message boxes: plain text, never read as markup, and never
// larger than the screen, however long the file names in them.

#ifndef ONDREL_UI_MESSAGE_BOX_H_
#define ONDREL_UI_MESSAGE_BOX_H_

#include <QObject>
#include <QWidget>

#include "reversal/reverse_audio.h"

namespace ondrel {

// Modal message boxes over `parent` with one OK button, their text shown
// as plain text, never read as markup; a run of over 40 characters without
// a space (a long file name) may wrap anywhere, so no box is wider than the
// screen, and a box with such runs is made wider rather than taller than
// the screen. Each returns once the user dismissed it.
Notifier make_notifier(QWidget* parent);

// Makes the boxes that `opener` opens of its own show their text as the
// boxes above do. Qt's file dialog warns in boxes of its own ("NAME\nFile
// not found." for a typed name that is not there) and leaves them to guess
// from the text whether it is markup.
void show_boxes_as_plain_text(QObject& opener);

}  // namespace ondrel

#endif  // ONDREL_UI_MESSAGE_BOX_H_
