// SPDX-License-Identifier: GPL-3.0-or-later
// Ondrel: makes a time-reversed copy of an audio file with ffmpeg.

#include <QApplication>

#include "reversal/process.h"
#include "ui/main_window.h"

int main(int argc, char* argv[]) {
  // Before the toolkit opens its first file: the standard descriptors and
  // signals we were started with.
  ondrel::settle_inherited_state();
  QApplication app(argc, argv);
  ondrel::MainWindow window;
  window.root.show();
  return app.exec();
}
