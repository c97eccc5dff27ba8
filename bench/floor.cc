// SPDX-License-Identifier: GPL-3.0-or-later
// The floor for Ondrel's start-up: the least a Qt 6 Widgets program does to
// show one window with the same title.

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Ondrel 1.0");
  window.resize(400, 180);
  window.show();
  return app.exec();
}
