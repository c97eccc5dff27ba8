// SPDX-License-Identifier: GPL-3.0-or-later
// reverse_file PATH: one reverse operation, as the Reverse Audio button runs
// it, with the message boxes written to standard error. Exits 0 on success.

#include <iostream>

#include "reversal/reverse_audio.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: reverse_file PATH\n";
    return 2;
  }
  bool succeeded = false;
  const ondrel::Notifier notifier{
      .show_error =
          [](const std::string& title, const std::string& message) {
            std::cerr << title << ": " << message << '\n';
          },
      .show_info =
          [&](const std::string& title, const std::string& message) {
            std::cerr << title << ": " << message << '\n';
            succeeded = true;
          },
  };
  ondrel::reverse_audio(argv[1], notifier);
  return succeeded ? 0 : 1;
}
