#include "shell/context_menu.h"

#include <unistd.h>

#include <sys/stat.h>

#include "platform/codepage.h"
#include "platform/desktop/desktop.h"
#include "platform/registry/registry.h"

namespace velloran {
namespace {

constexpr const char* kSettingsKey = "\\Software\\Tamberlin Studio\\Pallix";
constexpr REGSAM kMenuAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

std::string& ProgramPathOverride() {
  static std::string path;
  return path;
}

// The four steps of one entry: the verb key and its command, opened when present and created
// below the root otherwise. The shell key itself must exist. Results are ignored on purpose: a
// failing step leaves the registry as it was and nobody is told.
void WriteMenuKeys(const std::string& shellKey, const std::string& arguments) {
  const std::string program = ProgramPath();
  if (program.empty()) return;
  // Every text is made before the first key opens, so nothing can throw while a key is open.
  const std::string verbPath = shellKey + "\\Pallix";
  const std::string commandPath = verbPath + "\\Command";
  const std::string name = "Velloran";
  const std::string line = "\"" + program + "\"" + arguments;
  HKEY shell = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, shellKey.c_str(), 0, kMenuAccess, &shell) != ERROR_SUCCESS) return;
  HKEY verb = nullptr, command = nullptr;
  if (RegOpenKeyExA(shell, "Pallix", 0, kMenuAccess, &verb) != ERROR_SUCCESS)
    (void)RegCreateKeyExA(HKEY_CLASSES_ROOT, verbPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, &verb, nullptr);
  if (RegOpenKeyExA(verb, "Command", 0, kMenuAccess, &command) != ERROR_SUCCESS)
    (void)RegCreateKeyExA(HKEY_CLASSES_ROOT, commandPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &command, nullptr);
  (void)RegSetValueExA(verb, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>(name.size() + 1));
  (void)RegSetValueExA(command, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                       static_cast<DWORD>(line.size() + 1));
  RegCloseKey(command);
  RegCloseKey(verb);
  RegCloseKey(shell);
}

void RegisterMenu(const std::string& shellKey, const std::string& arguments) {
  try {
    WriteMenuKeys(shellKey, arguments);
  } catch (...) {
  }
  MirrorMenus();
}

// What a click on chkRight does; a refused write of the setting ends it there (ERegistryException).
void ApplyCheckBox(bool checked) {
  if (checked) {
    (void)WriteSetting(kMenuSettingName, 1);
    RegisterFileMenu();
    RegisterFolderMenu();
  } else {
    (void)WriteSetting(kMenuSettingName, 0);
    RemoveContextMenus();
  }
}

}  // namespace

std::string ProgramPath() {
  if (!ProgramPathOverride().empty()) return ProgramPathOverride();
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::string();
  path.resize(static_cast<std::size_t>(n));
  // A program file replaced while it runs (an update) shows as "(deleted)"; its successor at the
  // same path is the program to start.
  const std::string deleted = " (deleted)";
  struct stat st;
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
      stat(path.c_str(), &st) != 0)
    path.resize(path.size() - deleted.size());
  return CodePageFromFsName(path).value_or(std::string());
}

void SetProgramPath(const std::string& path) { ProgramPathOverride() = path; }

void RegisterFileMenu() { RegisterMenu("*\\shell", " %1"); }

void RegisterFolderMenu() { RegisterMenu("Folder\\shell", " -d %1"); }

void RemoveContextMenus() {
  try {
    TRegistry reg(kMenuAccess);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (reg.OpenKey("\\*\\shell\\Pallix", false)) {
      reg.DeleteKey("\\*\\shell\\Pallix");
      reg.CloseKey();
    }
    if (reg.OpenKey("\\Folder\\shell\\Pallix", false)) {
      reg.DeleteKey("\\Folder\\shell\\Pallix");
      reg.CloseKey();
    }
  } catch (...) {
  }
  MirrorMenus();
}

std::int32_t ReadSetting(const std::string& name) {
  std::int32_t result = -1;
  try {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (reg.OpenKey(kSettingsKey, false)) {
      // A value of another type counts as never set.
      if (reg.ValueExists(name) && reg.GetDataType(name) == REG_DWORD) result = reg.ReadInteger(name);
      reg.CloseKey();
    }
  } catch (const ERegistryException&) {
    result = -1;
  }
  return result;
}

bool WriteSetting(const std::string& name, std::int32_t value) {
  TRegistry reg(KEY_ALL_ACCESS);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(kSettingsKey, true)) return false;
  reg.WriteInteger(name, value);
  reg.CloseKey();
  return true;
}

bool ContextMenuStartup() {
  bool checked = true;
  try {
    const std::int32_t v = ReadSetting(kMenuSettingName);
    if (v == 1 || v == -1) {
      RegisterFileMenu();
      RegisterFolderMenu();
    } else {
      checked = false;
      ApplyCheckBox(false);
    }
    if (v == -1) (void)WriteSetting(kMenuSettingName, 1);
  } catch (const ERegistryException&) {
    // The step ends where the store refused a write; the box still shows the setting read.
  }
  return checked;
}

void chkRightClick(bool checked) {
  try {
    ApplyCheckBox(checked);
  } catch (const ERegistryException&) {
  }
}

}  // namespace velloran
