// SPDX-License-Identifier: GPL-3.0-or-later
// The reference for Ondrel's start-up and memory: the window any Qt 6
// programmer would write for the same job, with the same four controls and
// title in a default layout, and nothing of Ondrel's own.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("Select an audio file to reverse:"));
  layout->addWidget(new QLineEdit);
  layout->addWidget(new QPushButton("Browse"));
  layout->addWidget(new QPushButton("Reverse Audio"));
  window.setWindowTitle("Ondrel 1.0");
  window.resize(400, 180);
  window.show();
  return app.exec();
}
