// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/x_close.h"

#include <cstdlib>
#include <cstring>

namespace ondrel::testing {

// Talks to the X server over xcb to look up atoms, read window properties and ask a window to
// close. The other two functions turn names into atoms through intern_atom, which waits for the
// server's answer on each call. Replies and errors from xcb are the caller's to free, so each
// function frees its own before returning.
xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

std::vector<uint32_t> read_property(xcb_connection_t* connection, xcb_window_t window,
                                    const char* name) {
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(connection, 0, window, intern_atom(connection, name),
                       XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
  std::vector<uint32_t> items;
  // A missing property has format 0, so it gives an empty list, as do items of 8 or 16 bits.
  if (reply != nullptr && reply->format == 32) {
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    items.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return items;
}

bool request_close(xcb_connection_t* connection, xcb_window_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = intern_atom(connection, "WM_PROTOCOLS");
  event.data.data32[0] = intern_atom(connection, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  // True therefore means the request was sent without an error, not that the window has closed.
  const xcb_void_cookie_t sent = xcb_send_event_checked(
      connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_generic_error_t* error = xcb_request_check(connection, sent);
  std::free(error);
  return error == nullptr;
}

}  // namespace ondrel::testing
