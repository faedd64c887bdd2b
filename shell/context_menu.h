// The file-manager context-menu entries for files and folders ("Velloran" under
// HKCR\*\shell\Pallix and HKCR\Folder\shell\Pallix, each with its Command) and their on/off
// setting RigthMenuRelated under HKLM\Software\Tamberlin Studio\Pallix. After every change of the
// keys the file managers' own menus are mirrored (platform/desktop). No operation here reports a
// failure to the user.
#pragma once

#include <cstdint>
#include <string>

namespace velloran {

inline constexpr const char* kMenuSettingName = "RigthMenuRelated";

// The running program's file (the real path of /proc/self/exe) in the code page; empty when it
// cannot be had. SetProgramPath gives another path (tests); an empty text goes back to the real one.
[[nodiscard]] std::string ProgramPath();
void SetProgramPath(const std::string& path);

// Write the two keys of the file entry or of the folder entry (nothing when the shell key itself
// is missing), or delete both verb keys with everything below them.
void RegisterFileMenu();
void RegisterFolderMenu();
void RemoveContextMenus();

// The stored REG_DWORD, or -1 when the key or the value is missing, unreadable or of another type.
[[nodiscard]] std::int32_t ReadSetting(const std::string& name);
// Stores the value; false when the key cannot be opened or created. A write refused after that
// raises ERegistryException.
[[nodiscard]] bool WriteSetting(const std::string& name, std::int32_t value);

// The start-up step run from FormCreate: reads the setting, registers or removes the entries,
// stores the setting and returns the state for the check box chkRight. When it returns false it has
// already done what unchecking the box does, so the window sets the box without running
// chkRightClick again.
[[nodiscard]] bool ContextMenuStartup();
// chkRight was clicked: store the setting and register or remove the entries. The box keeps the
// state the user gave it whatever happens.
void chkRightClick(bool checked);

}  // namespace velloran
