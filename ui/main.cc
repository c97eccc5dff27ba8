// Ondrel: makes a time-reversed copy of an audio file with ffmpeg.

#include <QApplication>

#include "ui/main_window.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  ondrel::MainWindow window;
  window.root.show();
  return app.exec();
}
