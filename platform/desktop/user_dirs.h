// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, where
// the home folder is $HOME or, without one, the user's entry in the password database (never a
// shared folder such as /tmp that another user could have made first).
#pragma once

#include <string>
#include <vector>

namespace velloran {

std::string DataHome();
// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config (home as above).
std::string ConfigHome();
// The system configuration folders: the absolute entries of $XDG_CONFIG_DIRS, else /etc/xdg.
std::vector<std::string> ConfigDirs();

}  // namespace velloran
