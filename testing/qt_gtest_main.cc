// SPDX-License-Identifier: GPL-3.0-or-later
// main() for tests that build widgets: the application object has to exist
// before the first widget does, and stays for the whole run.

#include <QApplication>

#include "gtest/gtest.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
