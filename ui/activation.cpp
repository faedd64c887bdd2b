/*
 * Carries a launch token from the process environment to the window system. StartupActivationToken
 * picks a usable value, and ActivateWithToken checks its argument again before choosing a path by
 * Qt platform name. Wayland gets the token through an environment variable set around one
 * activation request. The xcb platform gets a plain activation first, then a property and a client
 * message sent over Qt's own X connection, if built with VELLORAN_HAVE_XCB. Other platforms, and
 * tokens that fail the check, end in a plain activateWindow().
 */
#include "ui/activation.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <cstring>

#if VELLORAN_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace velloran::ui {

// Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall under
// the first bound, as positive ones under the second.
bool IsPlausibleActivationToken(const std::string& token) {
  if (token.empty() || token.size() > kMaxActivationTokenBytes) return false;
  for (const char c : token) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string StartupActivationToken() {
  // A first variable that is set but implausible does not end the search; the second is still
  // tried.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && IsPlausibleActivationToken(value)) return value;
  }
  return {};
}

std::optional<unsigned long> StartupIdTime(const std::string& startupId) {
  // The last "_TIME" counts, so the same text earlier in the id does no harm. The 5 below is its
  // length: "app_TIME12345" leaves "12345".
  const std::size_t at = startupId.rfind("_TIME");
  if (at == std::string::npos) return std::nullopt;
  const std::string digits = startupId.substr(at + 5);
  // Ten digits cannot overflow strtoull, and the digit check refuses the signs and leading blanks
  // it would accept.
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
  // Ten digits can still exceed the 32 bits of an X time: 4294967295 passes, 4294967296 does not.
  // Zero is X's CurrentTime, which names no launch.
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<unsigned long>(value);
}

namespace {

#if VELLORAN_HAVE_XCB
xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  // Waits for the server's answer. The reply is null on failure and belongs to the caller, hence
  // the free below.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Tells the window manager which launch this window answers (_NET_STARTUP_ID) and asks for
// activation with the launch's time, so that a manager comparing user times lets it through.
void ActivateOnX11(QWidget* window, const std::string& startupId) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  // winId() creates the native window if there is none yet.
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_atom_t startupAtom = Atom(connection, "_NET_STARTUP_ID");
  const xcb_atom_t utf8 = Atom(connection, "UTF8_STRING");
  // The server handles one connection's requests in order, so the property is in place before the
  // message below goes out.
  if (startupAtom != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, startupAtom, utf8, 8,
                        static_cast<std::uint32_t>(startupId.size()), startupId.data());
  }
  const auto time = StartupIdTime(startupId);
  const xcb_atom_t activeAtom = Atom(connection, "_NET_ACTIVE_WINDOW");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (time && activeAtom != XCB_ATOM_NONE && screen) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = activeAtom;
    event.data.data32[0] = 1;  // source: an application
    event.data.data32[1] = static_cast<std::uint32_t>(*time);
    event.data.data32[2] = XCB_NONE;
    // Sent to the root window with the substructure masks, because that is where a window manager
    // listens for such requests.
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
  }
  // xcb buffers requests; without this they could wait until something else flushes the
  // connection.
  xcb_flush(connection);
}
#endif

}  // namespace

void ActivateWithToken(QWidget* window, const std::string& token) {
  if (!window) return;
  if (!IsPlausibleActivationToken(token)) {
    window->activateWindow();
    return;
  }
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith(QStringLiteral("wayland"))) {
    // Qt's xdg-shell integration presents the token from this variable at the next activation
    // request and clears it; clearing it here too keeps it from outliving this one request.
    qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
    window->activateWindow();
    qunsetenv("XDG_ACTIVATION_TOKEN");
    return;
  }
  window->activateWindow();
#if VELLORAN_HAVE_XCB
  if (platform == QStringLiteral("xcb")) ActivateOnX11(window, token);
#endif
}

}  // namespace velloran::ui
