/*
 * Mirrors the two Pallix context-menu commands in the registry, one for files and one for folders,
 * into the menu files of several Linux file managers. MirrorMenus reads both commands, writes a
 * launcher script for a command that some format can't hold, then writes the files per kind, the
 * scripts shared by both kinds and finally Thunar's action list. The launchers come first because
 * the later steps choose between the command and its launcher. A missing command takes the removal
 * path through the same steps, and the state between runs lives in the registry and the files
 * alone.
 */
#include "platform/desktop/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/codepage.h"
#include "platform/desktop/desktop_files.h"
#include "platform/registry/registry.h"
#include "platform/desktop/thunar_actions.h"

extern char** environ;

namespace velloran {
namespace {

using desktop::Format;
using desktop::MenuCommand;

// These stems also serve to find the files again for removal, so changing one would leave files
// written under the former name behind.
const char* BaseName(MenuKind kind) { return kind == MenuKind::Files ? "velloran-pallix-file" : "velloran-pallix-folder"; }

// update-desktop-database refreshes mimeinfo.cache, which some launchers read instead of the
// entries themselves; after the old entries go it must forget them. Started without a shell; its
// absence is not an error.
void RefreshMimeCache(const std::string& applications) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp takes writable char pointers, so the arguments live in local strings that outlast
  // the call.
  std::string tool = "update-desktop-database", quiet = "-q", dir = applications;
  char* argv[] = {tool.data(), quiet.data(), dir.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    // Waiting reaps the child so that it doesn't stay a zombie. A signal may interrupt the wait,
    // which is then repeated; the exit status is not used.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// The command and menu text of a verb key, as UTF-8; nullopt when the key or its command is
// missing or unusable.
std::optional<MenuCommand> ReadMenuCommand(MenuKind kind) {
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_CLASSES_ROOT);
  const std::string key = kind == MenuKind::Files ? "\\*\\shell\\Pallix" : "\\Folder\\shell\\Pallix";
  MenuCommand menu;
  try {
    if (!reg.OpenKey(key, false)) return std::nullopt;
    // The caption has to be read before the next OpenKey moves on to the Command subkey, whose
    // default value is the command line.
    std::string name = reg.ValueExists("") ? reg.ReadString("") : std::string();
    if (!reg.OpenKey("Command", false) || !reg.ValueExists("")) return std::nullopt;
    const auto argv = SplitCommandValue(reg.ReadString(""));
    if (!argv) return std::nullopt;
    for (const std::string& arg : *argv) {
      auto utf8 = Utf8FromCodePage(arg);
      // One argument that can't be converted drops the whole command, since a changed path would
      // start something else. A caption that can't be converted merely falls back to "Velloran".
      if (!utf8) return std::nullopt;
      menu.argv.push_back(*utf8);
    }
    menu.name = Utf8FromCodePage(name).value_or(std::string());
    if (menu.name.empty()) menu.name = "Velloran";
  } catch (const ERegistryException&) {
    // A registry error counts as a missing key, so MirrorMenus then removes this kind's entries.
    return std::nullopt;
  }
  return menu;
}

// The files of one kind that hold the command itself.
void MirrorKind(MenuKind kind, const std::optional<MenuCommand>& menu, const std::optional<MenuCommand>& launched) {
  using namespace desktop;
  if (!menu) {
    RemoveFile(ServiceMenuPath(kind));
    RemoveFile(NemoActionPath(kind));
    RemoveFile(FileManagerActionPath(kind));
    return;
  }
  // Dolphin runs only service menus that the user may execute.
  const MenuCommand& service = CanCarry(Format::DesktopEntry, *menu) || !launched ? *menu : *launched;
  // Even the launcher's path may not fit the format. The entry is then removed, so that no
  // outdated one stays in the menu.
  if (CanCarry(Format::DesktopEntry, service))
    WriteIfChanged(ServiceMenuPath(kind), ServiceMenuText(service, kind), 0755);
  else
    RemoveFile(ServiceMenuPath(kind));
  // This format gets the command itself, never the launcher.
  WriteIfChanged(FileManagerActionPath(kind), FileManagerActionText(*menu, kind), 0644);
  // Prefers the command, then the launcher. The pointer is null only when the command doesn't fit
  // and no launcher was made.
  const MenuCommand* nemo = CanCarry(Format::Nemo, *menu) ? &*menu : launched ? &*launched : nullptr;
  if (nemo && CanCarry(Format::Nemo, *nemo)) {
    WriteIfChanged(NemoActionPath(kind), NemoActionText(*nemo, kind), 0644);
  } else {
    RemoveFile(NemoActionPath(kind));
    std::fprintf(stderr, "velloran: no Nemo menu entry: the path of %s holds a percent sign\n",
                 MenuLauncherPath(kind).c_str());
  }
}

// The launcher that stands in for the program where a format cannot hold its path.
std::optional<MenuCommand> MirrorLauncher(MenuKind kind, const std::optional<MenuCommand>& menu) {
  const std::string path = MenuLauncherPath(kind);
  // One launcher serves all three formats, so it is needed as soon as one of them can't carry the
  // command. nullopt tells the callers to use the command itself, and a launcher from an earlier
  // run is deleted.
  if (!menu || (desktop::CanCarry(Format::DesktopEntry, *menu) && desktop::CanCarry(Format::Nemo, *menu) &&
                desktop::CanCarry(Format::Thunar, *menu))) {
    desktop::RemoveFile(path);
    return std::nullopt;
  }
  desktop::WriteIfChanged(path, desktop::LauncherText(*menu), 0700);
  return MenuCommand{menu->name, {path, desktop::kItemPlaceholder}, menu->argv[0]};
}

// Thunar keeps its actions in a single file together with the user's own, so this merges by action
// id where the other formats get a file to themselves.
void MirrorThunar(const std::optional<MenuCommand>& files, const std::optional<MenuCommand>& folders,
                  const std::optional<MenuCommand>& filesLaunched, const std::optional<MenuCommand>& foldersLaunched) {
  using namespace desktop;
  std::vector<ThunarAction> wanted;
  auto add = [&](const std::optional<MenuCommand>& menu, const std::optional<MenuCommand>& launched, const char* id,
                 bool folderAction) {
    if (!menu) return;
    const MenuCommand& used = CanCarry(Format::Thunar, *menu) || !launched ? *menu : *launched;
    // The Thunar command also names the script at GoneScriptPath, so that path must fit the format
    // as well. If either one doesn't, the action is left out.
    MenuCommand gone{used.name, {GoneScriptPath()}, used.Program()};
    if (CanCarry(Format::Thunar, used) && CanCarry(Format::Thunar, gone))
      wanted.push_back({id, used.name, ThunarCommand(used, GoneScriptPath()), folderAction});
  };
  add(files, filesLaunched, kThunarFileId, false);
  add(folders, foldersLaunched, kThunarFolderId, true);

  const std::string path = ThunarActionsPath();
  struct stat st;
  // lstat looks at a symbolic link itself, so a linked uca.xml counts as not plain and is left
  // alone.
  const bool exists = lstat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "velloran: %s is not a plain file; its Velloran actions are left as they are\n", path.c_str());
    return;
  }
  // Without a file of the user's own, Thunar reads the system's; ours starts as a copy of it so its
  // actions stay in the menu, and goes again when it is nothing more than that copy.
  std::string base = EmptyThunarActions(), source = path;
  // The first directory with a readable list decides and the later ones are not looked at. source
  // only serves to name the right file in the messages.
  for (const std::string& dir : ConfigDirs()) {
    if (auto system = ReadFileNoFollow(dir + "/Thunar/uca.xml")) {
      if (!exists) source = dir + "/Thunar/uca.xml";
      const auto usable = ThunarBaseFromSystem(*system);
      // A malformed system list stops the work only when it would have been the starting copy.
      // With a file of the user's own, base merely stays the empty list.
      if (!usable && !exists) {
        std::fprintf(stderr, "velloran: %s is not a well-formed list of Thunar actions; %s is left unchanged\n",
                     source.c_str(), path.c_str());
        return;
      }
      if (usable) base = *usable;
      break;
    }
  }
  std::optional<std::string> original = exists ? ReadFileNoFollow(path) : std::optional<std::string>(base);
  // The file exists but could not be read. Going on would replace the user's actions with ours.
  if (!original) return;
  const std::vector<std::string> ownIds = {kThunarFileId, kThunarFolderId};
  const auto merged = MergeThunarActions(*original, ownIds, wanted);
  if (!merged) {
    std::fprintf(stderr, "velloran: %s is not a well-formed list of Thunar actions; %s is left unchanged\n",
                 source.c_str(), path.c_str());
    return;
  }
  if (wanted.empty()) {
    const auto baseMerged = MergeThunarActions(base, ownIds, {});
    // Deletes the file only if the merge changed it and the rest equals the system list put
    // through the same merge. A user's file that never held our actions passes through unchanged
    // and therefore stays.
    if (exists && *merged != *original && baseMerged && *merged == *baseMerged) {
      RemoveFile(path);
      return;
    }
    // Nothing to add and no file yet, so none is created.
    if (!exists) return;
  }
  if (exists && *merged == *original) return;
  // An existing file keeps its permission bits; st is filled in only in that case.
  WriteIfChanged(path, *merged, exists ? (st.st_mode & 07777) : 0644);
}

}  // namespace

std::string ServiceMenuPath(MenuKind kind) { return DataHome() + "/kio/servicemenus/" + BaseName(kind) + ".desktop"; }
std::string NemoActionPath(MenuKind kind) { return DataHome() + "/nemo/actions/" + BaseName(kind) + ".nemo_action"; }
std::string FileManagerActionPath(MenuKind kind) {
  return DataHome() + "/file-manager/actions/" + BaseName(kind) + ".desktop";
}
std::string NautilusScriptPath() { return DataHome() + "/nautilus/scripts/Velloran"; }
std::string CajaScriptPath() { return ConfigHome() + "/caja/scripts/Velloran"; }
// One script for both kinds, which is why it is removed only when both commands are gone.
std::string GoneScriptPath() { return DataHome() + "/velloran/menu-gone.sh"; }
std::string ThunarActionsPath() { return ConfigHome() + "/Thunar/uca.xml"; }
std::string MenuLauncherPath(MenuKind kind) { return DataHome() + "/velloran/" + BaseName(kind) + ".sh"; }
// MirrorMenus only deletes files at this path.
std::string LegacyDesktopEntryPath(MenuKind kind) {
  return DataHome() + "/applications/" + BaseName(kind) + ".desktop";
}

// Turns "/opt/a b/app" %1, with the program in quotation marks, into /opt/a b/app and %1. The
// arguments themselves must not be quoted, since the last quotation mark in the value ends the
// program.
std::optional<std::vector<std::string>> SplitCommandValue(const std::string& command) {
  std::vector<std::string> argv;
  std::size_t pos = 0;
  if (!command.empty() && command[0] == '"') {
    const std::size_t close = command.rfind('"');
    // The opening quotation mark is the only one, so the program has no end.
    if (close == 0) return std::nullopt;
    argv.push_back(command.substr(1, close - 1));
    pos = close + 1;
  } else {
    // Without a space pos becomes npos: the whole value is the program and the loop below is
    // skipped.
    pos = command.find(' ');
    argv.push_back(command.substr(0, pos));
  }
  // Catches an empty value, an empty pair of quotation marks and a leading space.
  if (argv[0].empty()) return std::nullopt;
  while (pos != std::string::npos && pos < command.size()) {
    const std::size_t end = command.find(' ', pos);
    const std::string arg = command.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Runs of spaces, and the space after the closing quotation mark, produce empty pieces that
    // are not arguments.
    if (!arg.empty()) argv.push_back(arg);
    pos = end == std::string::npos ? end : end + 1;
  }
  return argv;
}

void MirrorMenus() {
  try {
    // Both commands are read before a file is touched, because the shared scripts and the Thunar
    // list need the two together.
    const auto files = ReadMenuCommand(MenuKind::Files);
    const auto folders = ReadMenuCommand(MenuKind::Folders);
    const auto filesLaunched = MirrorLauncher(MenuKind::Files, files);
    const auto foldersLaunched = MirrorLauncher(MenuKind::Folders, folders);
    MirrorKind(MenuKind::Files, files, filesLaunched);
    MirrorKind(MenuKind::Folders, folders, foldersLaunched);
    if (files || folders) {
      // With both commands present, the program of the files command is used. The list below names
      // the menu files this pass may write, so a new menu format has to be added here as well as
      // to the removal branches.
      desktop::GoneEntries gone{files ? files->Program() : folders->Program(), {}, ThunarActionsPath(),
                                {desktop::kThunarFileId, desktop::kThunarFolderId}};
      for (const MenuKind kind : {MenuKind::Files, MenuKind::Folders})
        for (const std::string& path : {ServiceMenuPath(kind), NemoActionPath(kind), FileManagerActionPath(kind),
                                        MenuLauncherPath(kind)})
          gone.files.push_back(path);
      gone.files.push_back(NautilusScriptPath());
      gone.files.push_back(CajaScriptPath());
      desktop::WriteIfChanged(GoneScriptPath(), desktop::GoneScriptText(gone), 0700);
      // Nautilus passes the selection in this environment variable and Caja in its own, so the two
      // scripts differ only in the name they are given.
      desktop::WriteIfChanged(NautilusScriptPath(),
                              desktop::SelectionScriptText(files, folders, "NAUTILUS_SCRIPT_SELECTED_URIS", GoneScriptPath()),
                              0755);
      desktop::WriteIfChanged(CajaScriptPath(),
                              desktop::SelectionScriptText(files, folders, "CAJA_SCRIPT_SELECTED_URIS", GoneScriptPath()),
                              0755);
    } else {
      desktop::RemoveFile(NautilusScriptPath());
      desktop::RemoveFile(CajaScriptPath());
      desktop::RemoveFile(GoneScriptPath());
    }
    // Comes after the launchers and the script at GoneScriptPath are written, because Thunar's
    // commands refer to them.
    MirrorThunar(files, folders, filesLaunched, foldersLaunched);
    // The single | is deliberate: || would skip the second removal once the first had succeeded.
    const bool removedOld = desktop::RemoveFile(LegacyDesktopEntryPath(MenuKind::Files)) |
                            desktop::RemoveFile(LegacyDesktopEntryPath(MenuKind::Folders));
    // Both entries lie in the same folder, so one refresh covers them, and it runs only when
    // something was removed.
    if (removedOld) RefreshMimeCache(desktop::ParentOf(LegacyDesktopEntryPath(MenuKind::Files)));
  } catch (...) {
    // A menu that cannot be mirrored leaves the desktop as it was; the registry is the record.
  }
}

}  // namespace velloran
