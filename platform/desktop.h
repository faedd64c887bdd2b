// The menu bridge: Linux file managers do not read the registry's context-menu keys, so this
// module plays the reader's part. It mirrors each HKCR\...\shell\Pallix\Command value into the
// desktop's own menus and removes them when the key is gone:
//   - a Desktop Entry in ${XDG_DATA_HOME}/applications/ ("Open With"; all files, or inode/directory);
//   - a Dolphin service menu in ${XDG_DATA_HOME}/kio/servicemenus/.
// The Exec line is built from the command value with the Desktop Entry quoting rules, the item
// placeholder "%1" becoming %f. Files are rewritten only when their text changes; then the
// desktop's MIME cache is refreshed with update-desktop-database when it is installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/user_dirs.h"

namespace velloran {

enum class MenuKind { Files, Folders };

// Brings the desktop files of kind in line with the registry. Never throws; a file that cannot be
// written is left as it was.
void MirrorMenu(MenuKind kind);

std::string DesktopEntryPath(MenuKind kind);
std::string ServiceMenuPath(MenuKind kind);

// Splits a registry command value into the program and its arguments: a program in quotation
// marks runs to the last quotation mark (a Linux path may itself hold one), else to the first
// space; the arguments are separated by spaces. nullopt for an empty program.
std::optional<std::vector<std::string>> SplitCommandValue(const std::string& command);

// The Exec value, escaped for a desktop file, that starts argv[0] with the other arguments; an
// argument "%1" becomes the field code %f. Text is UTF-8.
std::string DesktopExec(const std::vector<std::string>& argv);

// A string value escaped for a desktop file (backslash, newline, tab, carriage return).
std::string EscapeDesktopValue(const std::string& text);

}  // namespace velloran
