// SPDX-License-Identifier: GPL-3.0-or-later
// Ondrel: makes a time-reversed copy of an audio file with ffmpeg.

#include <QApplication>
#include <QSettings>

#include "reversal/reverse_audio.h"
#include "ui/main_window.h"

int main(int argc, char* argv[]) {
  // Before the toolkit opens its first file: the standard descriptors and
  // signals we were started with, and our console.
  ondrel::prepare_for_reversals();
  // Qt's file dialog keeps its history and last folder in the user's
  // settings and reads them back next time; Ondrel keeps nothing between
  // runs, so the toolkit's settings live where nothing can be stored.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, "/dev/null");
  QApplication app(argc, argv);
  // Ties the window to ondrel.desktop (Wayland's application id) and gives
  // it, and every box over it, Ondrel's icon.
  QApplication::setDesktopFileName("ondrel");
  QApplication::setWindowIcon(ondrel::window_icon());
  ondrel::MainWindow window;
  window.root.show();
  return app.exec();
}
