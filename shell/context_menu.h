// The file-manager context-menu entries for files and folders and their on/off setting.
#pragma once

namespace velloran {

// The start-up step run from FormCreate: reads the setting, registers or removes the entries and
// returns the state for the check box chkRight.
bool ContextMenuStartup();
// chkRight was clicked: register or remove the entries and store the setting.
void chkRightClick(bool checked);

}  // namespace velloran
