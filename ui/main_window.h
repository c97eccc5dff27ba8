// SPDX-License-Identifier: GPL-3.0-or-later
// The program's one window: a prompt, the path field and two buttons, with
// the handlers behind the buttons.

#ifndef ONDREL_UI_MAIN_WINDOW_H_
#define ONDREL_UI_MAIN_WINDOW_H_

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "reversal/reverse_audio.h"

namespace ondrel {

// The window and its controls, built once and kept until exit. The
// controls are children of `root`, which owns them.
struct MainWindow {
  // Builds and lays out the controls and connects the buttons, which a
  // click, Space or Return presses; Ctrl+Q and Ctrl+W close the window. The
  // window is not shown yet.
  MainWindow();

  QWidget root;
  QLabel* label;
  QLineEdit* file_entry;  // the source's path text: the program's only state
  QPushButton* browse_button;
  QPushButton* reverse_button;
};

// The Browse handler: asks for one existing file, starting in the working
// directory, in a dialog no larger than the screen, puts its path in the
// field and moves the focus to Reverse Audio. On cancel the field and the
// focus are kept and "No file selected." goes to standard output. The
// dialog's own warnings show a typed name as plain text.
void select_file(MainWindow& window);

// The Reverse Audio handler: reverses the file the field names right now.
// A text holding U+FFFD, the mark of a name that was not UTF-8, is refused
// with an error box rather than risk reversing another file.
void reverse_selected_file(MainWindow& window);

// Ondrel's icon in the sizes window managers show, built into the program.
QIcon window_icon();

}  // namespace ondrel

#endif  // ONDREL_UI_MAIN_WINDOW_H_
