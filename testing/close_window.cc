// SPDX-License-Identifier: GPL-3.0-or-later
// close_window WINDOW_ID: asks an X window to close, as a window manager's
// close button does, by sending it WM_DELETE_WINDOW. Tests and scripts use
// it where no window manager runs.

#include <cstdio>
#include <string>

#include "testing/x_close.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window WINDOW_ID\n");
    return 2;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "close_window: cannot connect to the X server\n");
    return 1;
  }
  const bool sent = ondrel::testing::request_close(connection, std::stoul(argv[1], nullptr, 0));
  xcb_disconnect(connection);
  if (!sent) {
    std::fprintf(stderr, "close_window: no window %s\n", argv[1]);
    return 1;
  }
  return 0;
}
