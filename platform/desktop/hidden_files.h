// "Show hidden files" in the user's file managers and file choosers, each through its own
// documented setting and only where that program is installed:
//   - GNOME Files, Nemo, Caja and the GTK 3 and GTK 4 file choosers: their GSettings keys, where
//     the schema and key exist (the gsettings tool writes them into the user's dconf database);
//   - Thunar: /last-show-hidden of its xfconf channel (xfconf-query, so a running xfconfd knows),
//     else the channel's file when no xfconf daemon can be reached;
//   - Dolphin: HiddenFilesShown of the view properties shared by every folder;
//   - PCManFM-Qt: ShowHidden in every profile's settings (the default one at least).
// Files are changed line for line: every other line stays as it was.
#pragma once

#include <string>
#include <vector>

namespace velloran::desktop {

struct HiddenFilesResult {
  std::vector<std::string> changed;  // what now shows hidden files ("Nemo", "GTK 3 file chooser" ...)
  std::vector<std::string> failed;   // what was installed but could not be set, with the reason
};

HiddenFilesResult ShowHiddenFilesEverywhere();

// The text of an INI-style file with key=value in [group] (the group added where missing), every
// other line as it was.
std::string SetIniValue(const std::string& text, const std::string& group, const std::string& key,
                        const std::string& value);

// The text of an xfconf channel file with the boolean property name (top level) set to true;
// empty for a file that is not a channel.
std::string SetXfconfBoolTrue(const std::string& text, const std::string& channel, const std::string& name);

// Path of Dolphin's view properties shared by every folder; of PCManFM-Qt's default profile.
std::string DolphinGlobalViewPath();
std::string PcmanfmQtSettingsPath(const std::string& profile);
std::string ThunarChannelPath();

}  // namespace velloran::desktop
