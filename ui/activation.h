// Raising a window on request of another process. Compositors and window managers with
// focus-stealing prevention raise a window only for a fresh activation token: on Wayland the
// xdg-activation token the launcher gave the second start (XDG_ACTIVATION_TOKEN), on X11 its
// startup id (DESKTOP_STARTUP_ID, whose "_TIME<n>" part is the launch's X server time).
#pragma once

#include <QString>

#include <optional>
#include <string>

class QWidget;

namespace velloran::ui {

// The token this process was started with: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; empty
// when neither is set or the value is not a plausible token.
[[nodiscard]] std::string StartupActivationToken();
// Whether `token` may be handed to the window system: printable ASCII without spaces, 1 to
// kMaxActivationTokenBytes bytes.
[[nodiscard]] bool IsPlausibleActivationToken(const std::string& token);
inline constexpr std::size_t kMaxActivationTokenBytes = 1024;

// The X server time in a startup id ("..._TIME12345"), when it carries one.
[[nodiscard]] std::optional<unsigned long> StartupIdTime(const std::string& startupId);

// Activates `window` (already shown and raised), presenting `token` to the window system when it is
// plausible; without one this is a plain activateWindow().
void ActivateWithToken(QWidget* window, const std::string& token);

}  // namespace velloran::ui
