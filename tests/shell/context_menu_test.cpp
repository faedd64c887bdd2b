/*
 * Checks how the right-click entries for files and folders are registered, removed and brought in
 * line with the stored setting. A result is judged in two places: the registry values, which State
 * folds into one line, and the menus of the desktop's file managers, which DesktopFilesExist reads
 * back. The fixture sets a fixed program path and clears the menu files around each test, so the
 * expected commands are constants. The last test turns the entries on, off and on again for
 * awkward program paths and compares what the menus would run; outside tools take part when they
 * are installed.
 */
#include "shell/context_menu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/desktop/desktop.h"
#include "tests/platform/desktop/menu_readers.h"
#include "tests/platform/registry/registry_fixture.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

// In the Windows shell "*" stands for files of any type and "Folder" for folders. The default
// value of the verb key is the text of the menu entry, and that of its Command subkey is the
// command line.
const char* const kFileVerb = "*\\shell\\Pallix";
const char* const kFileCommand = "*\\shell\\Pallix\\Command";
const char* const kFolderVerb = "Folder\\shell\\Pallix";
const char* const kFolderCommand = "Folder\\shell\\Pallix\\Command";
const char* const kSettings = "Software\\Tamberlin Studio\\Pallix";

class ContextMenuTest : public test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    RemoveDesktopFiles();
    SetProgramPath("/opt/velloran/bin/velloran");
  }
  void TearDown() override {
    // An empty path ends the override, so ProgramPath names the running executable again.
    SetProgramPath("");
    RemoveDesktopFiles();
    RegistryTest::TearDown();
  }

  // The four menu values and the setting, one line.
  static std::string State() {
    // An absent value shows as "-", which differs from an empty string, shown as "sz:". With the
    // entries off the line reads "- | - | - | - | dword:0".
    auto show = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    return show(Value(HKEY_CLASSES_ROOT, kFileVerb, "")) + " | " + show(Value(HKEY_CLASSES_ROOT, kFileCommand, "")) +
           " | " + show(Value(HKEY_CLASSES_ROOT, kFolderVerb, "")) + " | " +
           show(Value(HKEY_CLASSES_ROOT, kFolderCommand, "")) + " | " +
           show(Value(HKEY_LOCAL_MACHINE, kSettings, kMenuSettingName));
  }
  // Whether the kind's entries stand in every file manager's menu (false only when none does).
  static bool DesktopFilesExist(MenuKind kind) {
    // These three have a file for each kind, so existence is enough. Thunar, Nautilus and Caja
    // keep both kinds in one file, so for them the entry of this kind has to be read out of it.
    const std::vector<std::string> files = {ServiceMenuPath(kind), NemoActionPath(kind), FileManagerActionPath(kind)};
    const auto thunar = test::ReadThunarCommand(kind == MenuKind::Files ? "velloran-pallix-file" : "velloran-pallix-folder");
    const auto nautilus = std::filesystem::exists(NautilusScriptPath()) ? test::ReadNautilusCommand(kind) : std::nullopt;
    const auto caja =
        std::filesystem::exists(CajaScriptPath()) ? test::ReadScriptCommand(CajaScriptPath(), kind) : std::nullopt;
    std::size_t present = (thunar ? 1 : 0) + (nautilus ? 1 : 0) + (caja ? 1 : 0);
    for (const std::string& f : files) present += std::filesystem::exists(f) ? 1 : 0;
    // Three files and three shared menus make 6, so a count from 1 to 5 means a menu was left half
    // done and fails the test, whatever the caller expected.
    EXPECT_TRUE(present == 0 || present == files.size() + 3) << present;
    return present != 0;
  }
};

const std::string kRegistered =
    "sz:Velloran | sz:\"/opt/velloran/bin/velloran\" %1 | sz:Velloran | sz:\"/opt/velloran/bin/velloran\" -d %1";

TEST_F(ContextMenuTest, FirstStartRegistersBothEntriesAndStoresOne) {
  EXPECT_TRUE(ContextMenuStartup());
  EXPECT_EQ(State(), kRegistered + " | dword:1");
  EXPECT_TRUE(DesktopFilesExist(MenuKind::Files));
  EXPECT_TRUE(DesktopFilesExist(MenuKind::Folders));
}

// What the start-up step makes of each stored setting, with entries another copy of the program
// left behind.
TEST_F(ContextMenuTest, StartUpFollowsTheStoredSetting) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> dword;
    const char* text;  // stored as REG_SZ instead when set
    bool checked;
    // The setting is rewritten in plain form: 7 counts as off and becomes 0, while -1 counts as on
    // and becomes 1. Text is not read as a number, so "0" is treated like a missing setting, which
    // means on.
    const char* after;
  };
  const Case cases[] = {
      {"stored 1", 1, nullptr, true, "dword:1"},
      {"stored 0", 0, nullptr, false, "dword:0"},
      {"stored 7", 7, nullptr, false, "dword:0"},
      {"stored -1", -1, nullptr, true, "dword:1"},
      {"text instead of a number", std::nullopt, "0", true, "dword:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case clears what the previous one left.
    ResetStore();
    RemoveDesktopFiles();
    SetString(HKEY_CLASSES_ROOT, kFileVerb, "", "Velloran");
    // The old program path differs from the current one, so the checked cases pass only if the
    // command is really rewritten.
    SetString(HKEY_CLASSES_ROOT, kFileCommand, "", "\"/old/copy\" %1");
    SetString(HKEY_CLASSES_ROOT, kFolderVerb, "", "Velloran");
    SetString(HKEY_CLASSES_ROOT, kFolderCommand, "", "\"/old/copy\" -d %1");
    if (c.dword) SetDword(HKEY_LOCAL_MACHINE, kSettings, kMenuSettingName, *c.dword);
    if (c.text) SetString(HKEY_LOCAL_MACHINE, kSettings, kMenuSettingName, c.text);

    EXPECT_EQ(ContextMenuStartup(), c.checked);
    if (c.checked) {
      EXPECT_EQ(State(), kRegistered + " | " + c.after);
    } else {
      EXPECT_EQ(State(), std::string("- | - | - | - | ") + c.after);
      // The verb key itself is gone, not just its values, while the shell keys above it stay for
      // other programs.
      EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kFileVerb));
      EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "*\\shell"));
      EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "Folder\\shell"));
    }
    EXPECT_EQ(DesktopFilesExist(MenuKind::Files), c.checked);
    EXPECT_EQ(DesktopFilesExist(MenuKind::Folders), c.checked);
  }
}

TEST_F(ContextMenuTest, MissingShellKeyIsNotCreatedAndTheFolderEntryStillIs) {
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "*\\shell"), 0);
  // The result follows the setting and not what could be registered: it is true, and 1 is stored,
  // although the file entry has no place to go.
  EXPECT_TRUE(ContextMenuStartup());
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "*\\shell"));
  EXPECT_EQ(State(), "- | - | sz:Velloran | sz:\"/opt/velloran/bin/velloran\" -d %1 | dword:1");
  // The desktop menus follow the registry for each kind, so without the file verb no file manager
  // gets a file entry either.
  EXPECT_FALSE(DesktopFilesExist(MenuKind::Files));
  EXPECT_TRUE(DesktopFilesExist(MenuKind::Folders));
}

TEST_F(ContextMenuTest, AnExistingVerbKeyKeepsItsOtherValues) {
  SetString(HKEY_CLASSES_ROOT, kFileVerb, "", "Old text");
  SetString(HKEY_CLASSES_ROOT, kFileVerb, "Icon", "velloran.png");
  SetDword(HKEY_CLASSES_ROOT, kFileCommand, "Extra", 5);
  SetString(HKEY_CLASSES_ROOT, std::string(kFileVerb) + "\\ddeexec", "", "keep");
  // This writes the default values of the verb key and its Command subkey. The icon, the extra
  // number and the ddeexec subkey belong to someone else and must come through unchanged.
  RegisterFileMenu();
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, kFileVerb),
            "[*\\shell\\Pallix]\n=sz:Velloran\nIcon=sz:velloran.png\n"
            "[*\\shell\\Pallix\\Command]\n=sz:\"/opt/velloran/bin/velloran\" %1\nExtra=dword:5\n"
            "[*\\shell\\Pallix\\ddeexec]\n=sz:keep\n");
}

TEST_F(ContextMenuTest, RemovingTakesOnlyTheVerbKeysAndIsQuietWhenTheyAreAbsent) {
  // The dump covers all three roots, so a key created while looking for something to remove would
  // show.
  const std::string before = DumpAll();
  RemoveContextMenus();
  EXPECT_EQ(DumpAll(), before);
  (void)ContextMenuStartup();
  // A neighbouring verb shows that removal stops at our own key and does not clear the shell key.
  SetString(HKEY_CLASSES_ROOT, "*\\shell\\open", "", "other program");
  RemoveContextMenus();
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, "*"), "[*]\n[*\\shell]\n[*\\shell\\open]\n=sz:other program\n");
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, "Folder"), "[Folder]\n[Folder\\shell]\n");
  EXPECT_FALSE(DesktopFilesExist(MenuKind::Files));
  EXPECT_FALSE(DesktopFilesExist(MenuKind::Folders));
}

TEST_F(ContextMenuTest, UncheckThenCheckRestoresAllFourValues) {
  (void)ContextMenuStartup();
  chkRightClick(false);
  EXPECT_EQ(State(), "- | - | - | - | dword:0");
  // The stored 0 must outlast a restart: start-up reports the box as unchecked and does not bring
  // the entries back.
  EXPECT_FALSE(ContextMenuStartup());
  chkRightClick(true);
  EXPECT_EQ(State(), kRegistered + " | dword:1");
  EXPECT_TRUE(DesktopFilesExist(MenuKind::Files));
  EXPECT_TRUE(ContextMenuStartup());
}

TEST_F(ContextMenuTest, ProgramPathIsQuotedWhateverItHolds) {
  for (const char* path : {"/home/u/My Apps/velloran", "/opt/a \"b\" %1/v"}) {
    SCOPED_TRACE(path);
    SetProgramPath(path);
    // From the second round on the verb keys already exist, so these calls also show that a new
    // path replaces the old one.
    RegisterFileMenu();
    RegisterFolderMenu();
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kFileCommand, ""), "sz:\"" + std::string(path) + "\" %1");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kFolderCommand, ""), "sz:\"" + std::string(path) + "\" -d %1");
  }
}

TEST_F(ContextMenuTest, ProgramPathIsTheRunningExecutable) {
  SetProgramPath("");
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(ProgramPath(), std::string(buffer, static_cast<std::size_t>(n)));
  // "/velloran_tests" has 15 characters, so finding it at size minus 15 means that the path ends
  // with it.
  EXPECT_EQ(ProgramPath().rfind("/velloran_tests"), ProgramPath().size() - 15);
}

// Without write rights nothing changes, nothing is reported and the box keeps its state.
TEST_F(ContextMenuTest, ReadOnlyStoreChangesNothing) {
  (void)ContextMenuStartup();
  // The store is open from the start-up step; after closing, the next call opens it again and
  // meets the new mode.
  CloseRegistry();
  chmod(RegistryPath().c_str(), 0400);
  const std::string before = DumpAll();
  EXPECT_FALSE(WriteSetting(kMenuSettingName, 0));
  // The setting cannot be stored, so the entries must stay in the registry and in the file
  // managers; otherwise the menus would be gone while the setting still says on.
  chkRightClick(false);
  EXPECT_EQ(DumpAll(), before);
  EXPECT_TRUE(DesktopFilesExist(MenuKind::Files));
  EXPECT_TRUE(ContextMenuStartup());
  // With another program path the commands would change if they could be written, so an unchanged
  // dump shows that the check did nothing.
  SetProgramPath("/moved/velloran");
  chkRightClick(true);
  EXPECT_EQ(DumpAll(), before);
  EXPECT_EQ(ReadSetting(kMenuSettingName), 1);
}

TEST_F(ContextMenuTest, CorruptStoreIsSetAsideAndTheStepStartsAfresh) {
  CloseRegistry();
  // SetUp removed the folder, and an output stream does not create folders.
  std::filesystem::create_directories(std::filesystem::path(RegistryPath()).parent_path());
  // These bytes are no database. The block around the stream closes it, so they are written out
  // before start-up opens the store.
  const std::string junk(3000, '\x13');
  { std::ofstream(RegistryPath(), std::ios::binary) << junk; }
  // The old setting is lost with the old file, so this runs like a first start: both entries are
  // registered and 1 is stored.
  EXPECT_TRUE(ContextMenuStartup());
  EXPECT_EQ(State(), kRegistered + " | dword:1");
  EXPECT_TRUE(test::ReadAll(RegistryPath() + ".corrupt") == junk);
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

bool HaveTool(const char* name) {
  // The shell's exit status is 0 when it can find the command; what it prints is thrown away.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Error output is merged in, so a tool's complaints are returned as well. The exit status is not
// reported, and a pipe that cannot be opened gives an empty string.
std::string Output(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

// Every file the menus consist of, with its inode and change time, so a start that rewrites
// nothing can be told from one that does.
std::map<std::string, std::string> MenuFileStamps() {
  std::map<std::string, std::string> stamps;
  std::vector<std::string> paths = {NautilusScriptPath(), CajaScriptPath(), GoneScriptPath(), ThunarActionsPath()};
  for (const MenuKind kind : {MenuKind::Files, MenuKind::Folders})
    for (const std::string& p : {ServiceMenuPath(kind), NemoActionPath(kind), FileManagerActionPath(kind),
                                 MenuLauncherPath(kind), LegacyDesktopEntryPath(kind)})
      paths.push_back(p);
  for (const std::string& p : paths) {
    struct stat st;
    // A missing file gets no entry, so creating or deleting one changes the map too. The inode
    // gives away a file replaced by one with the same content, and lstat looks at a link instead
    // of following it.
    if (lstat(p.c_str(), &st) == 0)
      stamps[p] = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
  }
  return stamps;
}

// The start-up step with the setting on, then off, then on, for a user who already has a Thunar
// action of their own and the "Open With" entries of an earlier version: every menu is there or
// gone as it should be, each hands exactly the program and one item on, nothing claims a MIME type,
// the user's action stays, and a second start rewrites nothing.
TEST_F(ContextMenuTest, StartUpOnOffOnAcrossEveryFileManager) {
  const std::string userAction =
      "<action>\n\t<icon>utilities-terminal</icon>\n\t<name>Open Terminal Here</name>\n"
      "\t<unique-id>1700000000000000-1</unique-id>\n\t<command>exo-open --working-directory %f</command>\n"
      "\t<description>mine &amp; only mine</description>\n\t<patterns>*</patterns>\n\t<directories/>\n</action>\n";
  const std::string userFile = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + userAction + "</actions>\n";
  std::filesystem::create_directories(ConfigHome() + "/Thunar");
  std::ofstream(ThunarActionsPath()) << userFile;
  std::filesystem::create_directories(DataHome() + "/applications");
  std::ofstream(LegacyDesktopEntryPath(MenuKind::Folders))
      << "[Desktop Entry]\nType=Application\nName=Velloran\nExec=/bin/true -d %f\nMimeType=inode/directory;\n";
  std::ofstream(LegacyDesktopEntryPath(MenuKind::Files))
      << "[Desktop Entry]\nType=Application\nName=Velloran\nExec=/bin/true %f\nMimeType=application/octet-stream;\n";
  // Rebuilds the cache from which MIME handlers are looked up, so that the two old entries just
  // written take effect for the check further down.
  if (HaveTool("update-desktop-database")) (void)Output("update-desktop-database -q '" + DataHome() + "/applications'");

  // Besides one plain path, these hold what some menu format or shell treats specially: spaces and
  // quotes, $ and backticks, percent codes, a line break and characters outside ASCII.
  const char* paths[] = {"/opt/velloran/bin/velloran", "/home/u/My Apps/it's \"v\"", "/tmp/$HOME/`id`/v",
                         "/tmp/100%/v%1%f", "/tmp/new\nline/v", "/tmp/照片 工具/velloran"};
  const bool validate = HaveTool("desktop-file-validate");
  const bool gio = HaveTool("gio");
  // The check can fail: the old entries do make us the folder opener.
  if (gio) {
    EXPECT_NE(Output("gio mime inode/directory").find("velloran-pallix-folder"), std::string::npos);
  }
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    SetProgramPath(*CodePageFromUtf8(path));  // the program path is held in the code page
    // Ending with on shows that the entries come back after removal. It also means that the next
    // path starts with the previous path's menus in place and has to replace them.
    for (const bool on : {true, false, true}) {
      SCOPED_TRACE(on ? "on" : "off");
      if (!on) SetDword(HKEY_LOCAL_MACHINE, kSettings, kMenuSettingName, 0);
      if (on) SetDword(HKEY_LOCAL_MACHINE, kSettings, kMenuSettingName, 1);
      EXPECT_EQ(ContextMenuStartup(), on);
      EXPECT_EQ(DesktopFilesExist(MenuKind::Files), on);
      EXPECT_EQ(DesktopFilesExist(MenuKind::Folders), on);
      EXPECT_EQ(std::filesystem::exists(NautilusScriptPath()), on);
      for (const MenuKind kind : {MenuKind::Files, MenuKind::Folders}) {
        // The entries of the earlier version go at the first start and stay away, with the setting
        // on or off.
        EXPECT_FALSE(std::filesystem::exists(LegacyDesktopEntryPath(kind)));
        if (!on) continue;
        // The expected program is the UTF-8 spelling, although the path was set in the code page,
        // so the menus must have converted it back. Folders get "-d" before the item, and nothing
        // else may be handed on.
        const test::Args expected =
            kind == MenuKind::Files ? test::Args{path, test::kItem} : test::Args{path, "-d", test::kItem};
        for (const auto& [format, args] : test::ReadAllMenus(kind)) {
          SCOPED_TRACE(format);
          EXPECT_EQ(args, expected);
        }
        if (validate) {
          EXPECT_EQ(test::ValidatorComplaints(ServiceMenuPath(kind)), "");
          EXPECT_EQ(test::ValidatorComplaints(FileManagerActionPath(kind)), "");
        }
      }
      // The user's action is there byte for byte, before ours; off, the file is the user's again.
      const std::string uca = test::ReadAll(ThunarActionsPath());
      // The last 11 characters of the user's file are "</actions>" and its line break. All before
      // them must be unchanged, since our own actions go in just ahead of that closing tag.
      EXPECT_EQ(uca.substr(0, userFile.size() - 11), userFile.substr(0, userFile.size() - 11));
      if (!on) {
        EXPECT_EQ(uca, userFile);
      }
      if (gio && path == paths[0]) {
        // The first two types are the ones the old entries claimed, so this also shows that the
        // lookup cache no longer names them.
        for (const char* type : {"inode/directory", "application/octet-stream", "image/jpeg", "text/plain"}) {
          const std::string said = Output(std::string("gio mime ") + type);
          EXPECT_EQ(said.find("velloran"), std::string::npos) << type << ":\n" << said;
        }
      }
      // A second start finds everything current and rewrites nothing.
      const auto before = MenuFileStamps();
      EXPECT_EQ(ContextMenuStartup(), on);
      EXPECT_EQ(MenuFileStamps(), before);
    }
  }
}

}  // namespace
}  // namespace velloran
