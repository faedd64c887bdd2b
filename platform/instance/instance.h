// The single-instance lock "MutexPallix": an exclusive flock on MutexPallix.lock in the per-user
// runtime folder, held for the life of the process (the kernel frees it, so a killed instance leaves
// no stale lock). This chief header also brings in the runtime folder and the hand-off channel.
#pragma once

#include <string>

#include "platform/instance/handoff_channel.h"
#include "platform/instance/runtime_folder.h"

namespace velloran {

// The named mutex. Create() takes the lock when it is free; AlreadyExists() then tells a second start
// (another process holds it) from a first one.
class InstanceMutex {
 public:
  enum class State { Owned, AlreadyExists, Failed };

  // Tries once; never waits for the holder.
  [[nodiscard]] static InstanceMutex Create(const std::string& name = "MutexPallix");
  InstanceMutex(InstanceMutex&& other) noexcept;
  InstanceMutex& operator=(InstanceMutex&& other) noexcept;
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;
  ~InstanceMutex();

  [[nodiscard]] State GetState() const { return m_state; }
  [[nodiscard]] bool AlreadyExists() const { return m_state == State::AlreadyExists; }
  [[nodiscard]] const std::string& Name() const { return m_name; }
  // The runtime folder that holds the lock and the socket; empty when there is none.
  [[nodiscard]] const std::string& Folder() const { return m_folder; }
  // A descriptor of that folder, held open so that the lock and the socket are reached inside the
  // folder that was checked; -1 when there is none.
  [[nodiscard]] int FolderFd() const { return m_folderFd; }
  // Tries again to take a lock that was held (its holder may have ended meanwhile).
  [[nodiscard]] bool Retry();

 private:
  InstanceMutex() = default;
  void Open();
  std::string m_name;
  std::string m_folder;
  int m_folderFd = -1;
  int m_fd = -1;
  State m_state = State::Failed;
};

}  // namespace velloran
