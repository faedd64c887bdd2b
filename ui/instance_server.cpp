#include "ui/instance_server.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

namespace velloran::ui {

struct InstanceServer::Connection {
  std::unique_ptr<HandoffConnection> channel;
  QSocketNotifier* notifier = nullptr;
  QTimer* deadline = nullptr;
};

InstanceServer::InstanceServer(std::unique_ptr<HandoffListener> listener, Target target, QObject* parent)
    : QObject(parent), m_listener(std::move(listener)), m_target(std::move(target)) {
  auto* notifier = new QSocketNotifier(static_cast<qintptr>(m_listener->Fd()), QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &InstanceServer::AcceptPending);
}

InstanceServer::~InstanceServer() = default;

void InstanceServer::AcceptPending() {
  for (;;) {
    const int fd = m_listener->Accept();
    if (fd < 0) return;
    auto conn = std::make_unique<Connection>();
    conn->channel = std::make_unique<HandoffConnection>(fd);
    // At the limit the oldest goes: it is the likeliest to be stalled, and a real sender that loses
    // its connection this way tries again.
    if (m_connections.size() >= kMaxConnections) Drop(m_connections.front().get());
    Connection* raw = conn.get();
    conn->notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    conn->deadline = new QTimer(this);
    conn->deadline->setSingleShot(true);
    connect(conn->notifier, &QSocketNotifier::activated, this, [this, raw] { ReadFrom(raw); });
    connect(conn->deadline, &QTimer::timeout, this, [this, raw] { Drop(raw); });
    conn->deadline->start(kReadTimeout);
    m_connections.push_back(std::move(conn));
  }
}

void InstanceServer::ReadFrom(Connection* conn) {
  for (;;) {
    const auto status = conn->channel->Read();
    if (status == HandoffConnection::Status::NeedMore) return;
    if (status == HandoffConnection::Status::Closed) {
      Drop(conn);
      return;
    }
    // Quiet while the window handles the frame, in case handling turns the event loop.
    conn->notifier->setEnabled(false);
    conn->deadline->stop();
    const HandoffFrame& frame = conn->channel->Frame();
    if (frame.IsBringToFront()) {
      if (m_target.bringToFront) m_target.bringToFront(frame.Text());
    } else {
      if (m_target.onCopyData) m_target.onCopyData(frame.kind, frame.Text());
    }
    // The answer goes after the append: the sender waits for it like SendMessage.
    if (!conn->channel->Answer()) {
      Drop(conn);
      return;
    }
    conn->notifier->setEnabled(true);
    conn->deadline->start(kReadTimeout);
  }
}

void InstanceServer::Drop(Connection* conn) {
  const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                               [conn](const auto& c) { return c.get() == conn; });
  if (it == m_connections.end()) return;
  // The notifier may be the sender of the signal being handled: delete it later, quiet now.
  conn->notifier->setEnabled(false);
  conn->notifier->deleteLater();
  conn->deadline->stop();
  conn->deadline->deleteLater();
  m_connections.erase(it);
}

}  // namespace velloran::ui
