// SPDX-License-Identifier: GPL-3.0-or-later
// Asking an X window to close the way a window manager's close button does,
// and reading what a window tells the window manager. Under Xvfb there is
// no window manager, so tests and benchmarks do it.

#ifndef ONDREL_TESTING_X_CLOSE_H_
#define ONDREL_TESTING_X_CLOSE_H_

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

namespace ondrel::testing {

// The atom named `name`, or XCB_ATOM_NONE if the server did not answer.
xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name);

// The 32-bit items of `window`'s property `name`, empty if it has none.
std::vector<uint32_t> read_property(xcb_connection_t* connection, xcb_window_t window,
                                    const char* name);

// Sends `window` WM_DELETE_WINDOW. Returns false if there is no such window.

bool request_close(xcb_connection_t* connection, xcb_window_t window);

}  // namespace ondrel::testing

#endif  // ONDREL_TESTING_X_CLOSE_H_
