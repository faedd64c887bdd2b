/*
 * Runs RepairHiddenView against a test registry and checks both what it leaves in the keys and
 * what it tells the user. A test seeds damaged keys or leaves the store unseeded, passes in a host
 * that records its messages, then compares text dumps of the registry and the recorded list with
 * fixed expectations. Since whole strings and whole lists are compared, an extra value, key or
 * message fails a test just as a missing one does.
 */
#include "shell/hidden_view_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tests/platform/registry/registry_fixture.h"

namespace velloran {
namespace {

const std::string kFolder = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced\\Folder";
const std::string kAdvanced = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";

// Texts arrive in the code page and are converted to UTF-8 so they can be compared with the
// literals here. The prefix records which call was used, so the right words through the wrong kind
// of box still fail. Questions are answered yes.
struct RecordingHost : RepairHost {
  std::vector<std::string> said;
  void ShowMessage(const std::string& text) override { said.push_back("message: " + *Utf8FromCodePage(text)); }
  void ShowInformation(const std::string& text) override { said.push_back("information: " + *Utf8FromCodePage(text)); }
  bool AskYesNo(const std::string& text) override {
    said.push_back("question: " + *Utf8FromCodePage(text));
    return true;
  }
};

const std::vector<std::string> kSuccess = {"information: 恭喜! 注册表恢复成功,请重新打开资源管理器!"};

class HiddenViewRepairTest : public test::RegistryTest {
 protected:
  // The six keys as a damaging program leaves them.
  static void DamagedKeys() {
    // Seeded as a string, so the repair has to change the type as well as the data: sz "0" must
    // end as dword:1.
    SetString(HKEY_LOCAL_MACHINE, kFolder + "\\Hidden\\SHOWALL", "CheckedValue", "0");
    // Not a value the repair sets; it must survive, which shows that the key is updated in place
    // and not recreated.
    SetString(HKEY_LOCAL_MACHINE, kFolder + "\\Hidden\\SHOWALL", "Text", "keep");
    SetString(HKEY_LOCAL_MACHINE, kFolder + "\\Hidden\\NOHIDDEN", "Type", "none");
    SetDword(HKEY_LOCAL_MACHINE, kFolder + "\\SuperHidden", "UncheckedValue", 0);
    // An empty name addresses the key's default value, which the dump prints as a line starting
    // with "=".
    SetString(HKEY_LOCAL_MACHINE, kFolder + "\\SuperHidden\\Policy", "", "x");
    SetString(HKEY_LOCAL_MACHINE, kFolder + "\\SuperHidden\\Policy\\DontShowSuperHidden", "", "y");
    SetDword(HKEY_CURRENT_USER, kAdvanced, "Hidden", 2);
    SetDword(HKEY_CURRENT_USER, kAdvanced, "HideFileExt", 1);
  }
};

const std::string kRepairedFolder =
    "[" + kFolder + "]\n"
    "[" + kFolder + "\\Hidden]\n"
    "[" + kFolder + "\\Hidden\\NOHIDDEN]\nCheckedValue=dword:2\nType=sz:radio\n"
    "[" + kFolder + "\\Hidden\\SHOWALL]\nCheckedValue=dword:1\nText=sz:keep\nType=sz:radio\n"
    "[" + kFolder + "\\SuperHidden]\nCheckedValue=dword:0\nType=sz:checkbox\nUncheckedValue=dword:1\n"
    "[" + kFolder + "\\SuperHidden\\Policy]\n=sz:\n"
    "[" + kFolder + "\\SuperHidden\\Policy\\DontShowSuperHidden]\n=sz:\n";
// Hidden goes from 2 to 1 and HideFileExt from 1 to 0; the other two were never seeded, so the
// repair must add them.
const std::string kRepairedAdvanced =
    "[" + kAdvanced + "]\nHidden=dword:1\nHideFileExt=dword:0\nShowSuperHidden=dword:1\nSuperHidden=dword:0\n";

TEST_F(HiddenViewRepairTest, AllKeysPresentGetTheFixedValuesAndTwiceIsOnce) {
  DamagedKeys();
  RecordingHost host;
  RepairHiddenView(host);
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, kFolder), kRepairedFolder);
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, kAdvanced), kRepairedAdvanced);
  EXPECT_EQ(host.said, kSuccess);
  const std::string once = DumpAll();
  RepairHiddenView(host);
  EXPECT_EQ(DumpAll(), once);
}

TEST_F(HiddenViewRepairTest, MissingPolicyKeySkipsBothRowsBelowIt) {
  DamagedKeys();
  // Deletes DontShowSuperHidden along with its parent, so two of the six keys are gone.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, (kFolder + "\\SuperHidden\\Policy").c_str()), 0);
  RecordingHost host;
  RepairHiddenView(host);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kFolder + "\\SuperHidden\\Policy"));
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kFolder + "\\SuperHidden", "UncheckedValue"), "dword:1");
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, kAdvanced), kRepairedAdvanced);
  EXPECT_EQ(host.said, kSuccess);
}

TEST_F(HiddenViewRepairTest, NoKeyAtAllWritesNothingAndStillSaysSo) {
  const std::string before = DumpAll();
  RecordingHost host;
  RepairHiddenView(host);
  EXPECT_EQ(DumpAll(), before);
  EXPECT_EQ(host.said, kSuccess);
}

// Existing keys that cannot be written are not reported as repaired.
TEST_F(HiddenViewRepairTest, ReadOnlyStoreIsReportedNotRepaired) {
  DamagedKeys();
  // Closed before the mode changes, so that later access has to open the store again as read-only.
  CloseRegistry();
  chmod(RegistryPath().c_str(), 0400);
  const std::string before = DumpAll();
  RecordingHost host;
  RepairHiddenView(host);
  EXPECT_EQ(DumpAll(), before);
  EXPECT_EQ(host.said, std::vector<std::string>{"message: 注册表恢复失败,没有修改注册表的权限!"});
}

}  // namespace
}  // namespace velloran
