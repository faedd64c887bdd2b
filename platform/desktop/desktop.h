// The menu bridge: Linux file managers do not read the registry's context-menu keys, so this
// module plays the reader's part. After the keys change it mirrors each HKCR\...\shell\Pallix\Command
// value into the context menus of the common file managers and removes them when the key is gone:
//   - Dolphin: a service menu in ${XDG_DATA_HOME}/kio/servicemenus/ (executable, as Dolphin wants);
//   - GNOME Files: the script "Velloran" in ${XDG_DATA_HOME}/nautilus/scripts/ for both kinds;
//   - Caja: the same script in ${XDG_CONFIG_HOME}/caja/scripts/ (stock Caja reads no actions);
//   - Nemo: an action in ${XDG_DATA_HOME}/nemo/actions/;
//   - Thunar: a custom action merged into ${XDG_CONFIG_HOME}/Thunar/uca.xml (thunar_actions.h);
//   - PCManFM-Qt: a file-manager action in ${XDG_DATA_HOME}/file-manager/actions/.
// Every entry hides itself, or removes them all, once the program is gone (menu_formats.h); the
// clean-up script ${XDG_DATA_HOME}/velloran/menu-gone.sh does the removing, also for make uninstall.
// Nothing written here names a MIME type a desktop could take us as the opener of, and the old
// "Open With" entries of earlier versions (${XDG_DATA_HOME}/applications/velloran-pallix-*.desktop)
// are removed. Where a format cannot hold the program's path, that entry starts a launcher script
// in ${XDG_DATA_HOME}/velloran/ instead. Files are rewritten only when their text changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/menu_formats.h"
#include "platform/desktop/user_dirs.h"

namespace velloran {

using MenuKind = desktop::Kind;

// Brings every file manager's menu in line with both registry keys. Never throws; a file that
// cannot be written is left as it was, a malformed uca.xml too (said on standard error).
void MirrorMenus();

std::string ServiceMenuPath(MenuKind kind);
std::string NemoActionPath(MenuKind kind);
std::string FileManagerActionPath(MenuKind kind);
std::string NautilusScriptPath();
std::string CajaScriptPath();
std::string GoneScriptPath();
std::string ThunarActionsPath();
std::string MenuLauncherPath(MenuKind kind);
// The "Open With" entries earlier versions wrote; removed at every mirror.
std::string LegacyDesktopEntryPath(MenuKind kind);

// Splits a registry command value into the program and its arguments: a program in quotation
// marks runs to the last quotation mark (a Linux path may itself hold one), else to the first
// space; the arguments are separated by spaces. nullopt for an empty program.
std::optional<std::vector<std::string>> SplitCommandValue(const std::string& command);

}  // namespace velloran
