/*
 * Keeps one process-wide callback, which ProcessMessages runs on the calling thread and
 * SetMessagePump replaces.
 */
#include "platform/pump.h"

#include <utility>

namespace velloran {

namespace {
std::function<void()>& Pump() {
  static std::function<void()> pump;
  return pump;
}
}  // namespace

void ProcessMessages() {
  if (auto& pump = Pump()) pump();
}

void SetMessagePump(std::function<void()> pump) { Pump() = std::move(pump); }

}  // namespace velloran
