// Our custom actions inside Thunar's uca.xml. The file belongs to the user: it is read with
// libxml2 only to find where each top-level <action> starts and ends and which of them are ours
// (by unique-id); everything else is kept byte for byte. Our actions go just before </actions>.
// Only plain UTF-8 files without a document type are changed: entities and other encodings would
// make the byte offsets lie. The merged text is parsed again before it is handed back.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velloran::desktop {

struct ThunarAction {
  std::string uniqueId;
  std::string name;
  std::string command;
  bool folders = false;  // folders only; else every kind of file
};

inline constexpr const char* kThunarFileId = "velloran-pallix-file";
inline constexpr const char* kThunarFolderId = "velloran-pallix-folder";

// The text of a new file holding no actions.
std::string EmptyThunarActions();

// The system's uca.xml as the start of the user's own: its document type (Thunar ships element
// declarations there) is dropped, as Thunar does when it saves the file; nullopt when the file
// declares entities, is not UTF-8 or is not a well-formed action list.
[[nodiscard]] std::optional<std::string> ThunarBaseFromSystem(const std::string& system);

// original with every action whose unique-id is in ownIds replaced by the matching entry of
// wanted (an id of ownIds without one is removed). An action of ours that already says the same is
// left as it stands. nullopt when original is not a well-formed UTF-8 <actions> document without a
// document type, or when the merged text does not read back as the user's actions plus ours.
[[nodiscard]] std::optional<std::string> MergeThunarActions(const std::string& original,
                                                            const std::vector<std::string>& ownIds,
                                                            const std::vector<ThunarAction>& wanted);

}  // namespace velloran::desktop
