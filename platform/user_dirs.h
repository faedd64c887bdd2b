// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, where
// the home folder is $HOME or, without one, the user's entry in the password database (never a
// shared folder such as /tmp that another user could have made first).
#pragma once

#include <string>

namespace velloran {

std::string DataHome();

}  // namespace velloran
