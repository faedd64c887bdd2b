#include "shell/hidden_view_repair.h"

#include <cstdio>

#include "platform/codepage.h"
#include "platform/desktop/hidden_files.h"
#include "platform/registry/registry.h"

namespace velloran {
namespace {

const std::string kFolder = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced\\Folder";
const std::string kAdvanced = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";

void DeleteIfPresent(TRegistry& reg, const std::string& name) {
  // A delete the store refuses is ignored; the write that follows decides.
  if (reg.ValueExists(name)) (void)reg.DeleteValue(name);
}

}  // namespace

void RepairHiddenView(RepairHost& host) {
  bool denied = false;
  try {
    TRegistry reg(KEY_ALL_ACCESS);
    // Keys are opened without creating them; a missing key is skipped with the rows below it.
    auto open = [&](const std::string& key) {
      if (reg.OpenKey(key, false)) return true;
      if (reg.LastError() == ERROR_ACCESS_DENIED) denied = true;
      return false;
    };
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (open(kFolder + "\\Hidden\\SHOWALL")) {
      DeleteIfPresent(reg, "CheckedValue");
      reg.WriteString("Type", "radio");
      reg.WriteInteger("CheckedValue", 1);
      reg.CloseKey();
    }
    if (open(kFolder + "\\Hidden\\NOHIDDEN")) {
      DeleteIfPresent(reg, "CheckedValue");
      reg.WriteString("Type", "radio");
      reg.WriteInteger("CheckedValue", 2);
      reg.CloseKey();
    }
    if (open(kFolder + "\\SuperHidden")) {
      DeleteIfPresent(reg, "CheckedValue");
      DeleteIfPresent(reg, "UncheckedValue");
      reg.WriteString("Type", "checkbox");
      reg.WriteInteger("CheckedValue", 0);
      reg.WriteInteger("UncheckedValue", 1);
      reg.CloseKey();
    }
    if (open(kFolder + "\\SuperHidden\\Policy")) {
      reg.WriteString("", "");
      reg.CloseKey();
    }
    if (open(kFolder + "\\SuperHidden\\Policy\\DontShowSuperHidden")) {
      reg.WriteString("", "");
      reg.CloseKey();
    }
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (open(kAdvanced)) {
      reg.WriteInteger("Hidden", 1);
      reg.WriteInteger("HideFileExt", 0);
      reg.WriteInteger("ShowSuperHidden", 1);
      reg.WriteInteger("SuperHidden", 0);
      reg.CloseKey();
    }
  } catch (const ERegistryException& e) {
    host.ShowMessage(e.what());
    return;
  }
  // What the keys mean to Explorer, done for the file managers and file choosers installed here;
  // one that refuses is named on standard error.
  for (const std::string& failure : desktop::ShowHiddenFilesEverywhere().failed)
    std::fprintf(stderr, "velloran: hidden files not shown: %s\n", failure.c_str());
  // Keys that exist but could not be opened for writing were not repaired: saying so instead of
  // reporting success.
  if (denied)
    host.ShowMessage(CpText("注册表恢复失败,没有修改注册表的权限!"));
  else
    host.ShowInformation(CpText("恭喜! 注册表恢复成功,请重新打开资源管理器!"));
}

}  // namespace velloran
