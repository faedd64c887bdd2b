// The running instance's side of the hand-off, in the Qt event loop: the listening socket and each
// accepted connection are watched by socket notifiers, so hand-offs arrive whenever the loop turns,
// also while a search or a run pumps. A connection that does not complete its frame within a short
// time is dropped, and only a few may be open at once (a new one pushes out the oldest), so a peer
// that sends nothing, garbage or a huge length neither blocks the window nor grows its memory.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance/instance.h"

namespace velloran::ui {

class InstanceServer final : public QObject {
  Q_OBJECT

 public:
  struct Target {
    std::function<void(unsigned kind, const std::string& text)> onCopyData;
    // The activation token the second start forwarded; empty when it had none.
    std::function<void(const std::string& activationToken)> bringToFront;
  };

  static constexpr std::chrono::milliseconds kReadTimeout{500};
  static constexpr std::size_t kMaxConnections = 16;

  // Takes over a listener that is already listening.
  InstanceServer(std::unique_ptr<HandoffListener> listener, Target target, QObject* parent = nullptr);
  ~InstanceServer() override;

 private:
  struct Connection;
  void AcceptPending();
  void ReadFrom(Connection* conn);
  void Drop(Connection* conn);

  std::unique_ptr<HandoffListener> m_listener;
  Target m_target;
  std::vector<std::unique_ptr<Connection>> m_connections;
};

}  // namespace velloran::ui
