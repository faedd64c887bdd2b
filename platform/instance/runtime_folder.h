// The per-user runtime folder that holds the single-instance lock and the hand-off socket, found
// and opened so that no other account can put it there or swap it afterwards.
#pragma once

#include <optional>
#include <string>

namespace velloran {

// The per-user runtime folder: ${XDG_RUNTIME_DIR} when it is a directory of ours that no one else may
// enter, else velloran-<host name> in the user's cache folder (${XDG_CACHE_HOME}, else ~/.cache),
// where no other user can make it first; created 0700, opened without following links and checked to
// be ours and private. nullopt when no safe folder can be had.
[[nodiscard]] std::optional<std::string> RuntimeFolder();

struct HeldFolder {
  std::string path;
  int fd = -1;
};

// The runtime folder and its descriptor (close-on-exec, the caller's to close). The lock and the
// socket are reached through the descriptor, so what was checked is what is used even if the path
// is swapped afterwards.
[[nodiscard]] std::optional<HeldFolder> OpenRuntimeFolder();

}  // namespace velloran
