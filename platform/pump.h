// The message pump: long operations of the core call ProcessMessages() once per item so the window
// stays responsive. The window installs the real pump; without one it does nothing (headless).
#pragma once

#include <functional>

namespace velloran {

void ProcessMessages();
// Installs the pump (an empty function removes it).
void SetMessagePump(std::function<void()> pump);

}  // namespace velloran
