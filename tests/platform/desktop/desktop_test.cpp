#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/desktop/thunar_actions.h"
#include "tests/platform/desktop/menu_readers.h"
#include "tests/platform/registry/registry_fixture.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::Args;
using test::kItem;

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

class DesktopTest : public test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    RemoveDesktopFiles();
  }
  void TearDown() override {
    RemoveDesktopFiles();
    RegistryTest::TearDown();
  }
  // Writes both menu keys as the context menu does, for a program path given in UTF-8, and
  // mirrors them.
  static void RegisterFor(const std::string& utf8Path) {
    const std::string program = "\"" + *CodePageFromUtf8(utf8Path) + "\"";
    SetString(HKEY_CLASSES_ROOT, "*\\shell\\Pallix", "", "Velloran");
    SetString(HKEY_CLASSES_ROOT, "*\\shell\\Pallix\\Command", "", program + " %1");
    SetString(HKEY_CLASSES_ROOT, "Folder\\shell\\Pallix", "", "Velloran");
    SetString(HKEY_CLASSES_ROOT, "Folder\\shell\\Pallix\\Command", "", program + " -d %1");
    MirrorMenus();
  }
};

TEST(DesktopCommandTest, SplitsRegistryCommandValues) {
  const struct {
    const char* command;
    Args argv;
  } cases[] = {
      {"\"/opt/v/velloran\" %1", {"/opt/v/velloran", "%1"}},
      {"\"/My Apps/v\" -d %1", {"/My Apps/v", "-d", "%1"}},
      {"\"/a \"q\" b/v\" -d %1", {"/a \"q\" b/v", "-d", "%1"}},
      {"/usr/bin/velloran  %1", {"/usr/bin/velloran", "%1"}},
      {"\"/only/program\"", {"/only/program"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(SplitCommandValue(c.command), c.argv);
  }
  EXPECT_EQ(SplitCommandValue(""), std::nullopt);
  EXPECT_EQ(SplitCommandValue("\"\" %1"), std::nullopt);
  EXPECT_EQ(SplitCommandValue("\"unterminated"), std::nullopt);
}

// Nasty program paths: every file manager's entry must give back exactly the program and the item
// as one argument, read the way that file manager reads it; the Desktop Entry files validate.
TEST_F(DesktopTest, EveryMenuStartsExactlyTheProgramWithTheItem) {
  const char* paths[] = {
      "/opt/velloran/velloran",
      "/home/u/My Apps/velloran",
      "/tmp/it's \"quoted\"/velloran",
      "/tmp/$HOME/`id`/velloran",
      "/tmp/back\\slash/v\\n",
      "/tmp/100%/v%1%f",
      "/tmp/tab\there/velloran",
      "/tmp/new\nline/velloran",
      "/tmp/#hash ;semi &amp/<v>",
      "/tmp/照片 工具/velloran",
  };
  const bool validate = HaveTool("desktop-file-validate");
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    RegisterFor(path);
    for (const MenuKind kind : {MenuKind::Files, MenuKind::Folders}) {
      const Args expected = kind == MenuKind::Files ? Args{path, kItem} : Args{path, "-d", kItem};
      for (const auto& [format, args] : test::ReadAllMenus(kind)) {
        SCOPED_TRACE(format);
        EXPECT_EQ(args, expected);
      }
      struct stat st;
      ASSERT_EQ(stat(ServiceMenuPath(kind).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);  // Dolphin runs only executable service menus
      if (validate) {
        EXPECT_EQ(test::ValidatorComplaints(ServiceMenuPath(kind)), "") << test::ReadAll(ServiceMenuPath(kind));
        EXPECT_EQ(test::ValidatorComplaints(FileManagerActionPath(kind)), "");
      }
    }
    // A launcher is written only where a format needs one.
    const bool needsLauncher = std::string(path).find('%') != std::string::npos;
    EXPECT_EQ(std::filesystem::exists(MenuLauncherPath(MenuKind::Files)), needsLauncher);
  }
}

// A local path as the file managers hand it to scripts: a file:/// address with every byte outside
// the unreserved set and "/" percent-encoded.
std::string FileUri(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

// The GNOME Files and Caja scripts run as their file managers run them, with a stand-in program
// that records its arguments: every selected item arrives as one argument, folders with -d, also
// a name holding a newline (which once split off ".." as a folder of its own).
TEST_F(DesktopTest, ScriptsHandEachSelectedItemToTheProgram) {
  test::TempDir dir;
  const std::string logs = dir.Mkdir("logs");
  const std::string program = dir.Mkdir("My $Apps \"x\" 'y'") + "/velloran`v`";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nlog=$(mktemp '" << logs << "/call.XXXXXX')\n"
           << "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$log.part\"\nmv \"$log.part\" \"$log.done\"\n";
  }
  chmod(program.c_str(), 0755);
  RegisterFor(program);
  const std::string file = dir.Write("a \"quoted\" $HOME file's 100%.jpg");
  const std::string folder = dir.Mkdir("a folder $(id) `x` * \\ 照片");
  const std::string split = dir.Mkdir("two\nlines\n..");
  const std::string trailing = dir.Write("ends in a newline\n");
  const std::string selection = FileUri(file) + "\n" + FileUri(folder) + "\n" + FileUri(split) + "\n" +
                                FileUri(trailing) + "\nsftp://host/elsewhere\nfile:///bad%zz\n";
  const std::set<std::string> expected = {"[" + file + "]", "[-d][" + folder + "]", "[-d][" + split + "]",
                                          "[" + trailing + "]"};
  for (const auto& [script, variable] : {std::pair{NautilusScriptPath(), "NAUTILUS_SCRIPT_SELECTED_URIS"},
                                         std::pair{CajaScriptPath(), "CAJA_SCRIPT_SELECTED_URIS"}}) {
    SCOPED_TRACE(script);
    std::filesystem::remove_all(logs);
    std::filesystem::create_directory(logs);
    const std::string command = "cd '" + dir.Path() + "' && " + variable + "=\"$SEL\" '" + script + "'";
    setenv("SEL", selection.c_str(), 1);
    ASSERT_EQ(std::system(command.c_str()), 0);
    unsetenv("SEL");

    std::set<std::string> calls;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      calls.clear();
      for (const auto& entry : std::filesystem::directory_iterator(logs))
        if (entry.path().extension() == ".done") calls.insert(test::ReadAll(entry.path()));
      std::this_thread::yield();
    }
    EXPECT_EQ(calls, expected);
  }
}

// A stand-in program at a nasty path that records each start's arguments in its own file.
class StandInTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    m_logs = m_dir.Mkdir("logs");
    m_program = m_dir.Mkdir("My $Apps \"x\" 'y' `z` 100%f") + "/velloran";
    std::ofstream script(m_program);
    script << "#!/bin/sh\nlog=$(mktemp '" << m_logs << "/call.XXXXXX')\n"
           << "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$log.part\"\nmv \"$log.part\" \"$log.done\"\n";
    script.close();
    chmod(m_program.c_str(), 0755);
  }
  // The arguments of every finished start, once count of them are there (or the deadline passed).
  std::multiset<std::string> Calls(std::size_t count) const {
    std::multiset<std::string> calls;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.size() < count && std::chrono::steady_clock::now() < deadline) {
      calls.clear();
      for (const auto& entry : std::filesystem::directory_iterator(m_logs))
        if (entry.path().extension() == ".done") calls.insert(test::ReadAll(entry.path()));
      std::this_thread::yield();
    }
    return calls;
  }
  test::TempDir m_dir;
  std::string m_logs, m_program;
};

// Thunar's command run as Thunar runs it (%F as quoted paths, %% as %, then /bin/sh -c) starts
// the program once for every selected folder, through the launcher its path needs.
TEST_F(StandInTest, ThunarCommandStartsTheProgramForEverySelectedItem) {
  RegisterFor(m_program);
  const std::string uca = test::ReadAll(ThunarActionsPath());
  const std::size_t id = uca.find("<unique-id>velloran-pallix-folder</unique-id>");
  ASSERT_NE(id, std::string::npos);
  const std::size_t start = uca.find("<command>", id) + 9;
  const std::string command = test::XmlUnescape(uca.substr(start, uca.find("</command>", start) - start));
  const std::string one = m_dir.Mkdir("a $(id) `x` folder"), two = m_dir.Mkdir("it's \"two\"");
  auto quote = [](const std::string& p) { return desktop::ShellQuote(p); };
  const auto line = test::ExpandCodes(command, "%F", quote(one) + " " + quote(two), true);
  ASSERT_TRUE(line) << command;
  ASSERT_EQ(std::system(("/bin/sh -c " + quote(*line)).c_str()), 0);
  EXPECT_EQ(Calls(2), (std::multiset<std::string>{"[-d][" + one + "]", "[-d][" + two + "]"}));
}

// Once the program is gone, Dolphin, Nemo and PCManFM-Qt hide their entries, and the first entry used in
// Thunar, GNOME Files or Caja says so and removes every entry of ours, keeping the user's own
// Thunar action; the program is not started.
TEST_F(StandInTest, EntriesGoWhenTheProgramIsGone) {
  const std::string userFile = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<name>Mine</name>\n"
                               "\t<unique-id>1-1</unique-id>\n\t<command>x %f</command>\n</action>\n</actions>\n";
  const std::string item = m_dir.Mkdir("a folder");
  for (const char* clicked : {"Thunar", "GNOME Files", "Caja"}) {
    SCOPED_TRACE(clicked);
    std::filesystem::create_directories(ConfigHome() + "/Thunar");
    std::ofstream(ThunarActionsPath()) << userFile;
    std::ofstream(m_program) << "#!/bin/sh\ntouch '" << m_logs << "/started.done'\n";
    chmod(m_program.c_str(), 0755);
    RegisterFor(m_program);
    for (const MenuKind kind : {MenuKind::Files, MenuKind::Folders})
      for (const auto& [format, args] : test::ReadAllMenus(kind, true)) EXPECT_TRUE(args) << format;

    ASSERT_EQ(unlink(m_program.c_str()), 0);
    for (const auto& [format, args] : test::ReadAllMenus(MenuKind::Folders, true)) {
      SCOPED_TRACE(format);
      if (format != "GNOME Files" && format != "Caja") {
        EXPECT_EQ(args, std::nullopt);
      }
    }
    std::string command;
    if (std::string(clicked) == "Thunar") {
      const std::string uca = test::ReadAll(ThunarActionsPath());
      const std::size_t start = uca.find("<command>", uca.find("velloran-pallix-folder")) + 9;
      const auto line = test::ExpandCodes(test::XmlUnescape(uca.substr(start, uca.find("</command>", start) - start)),
                                          "%F", desktop::ShellQuote(item), true);
      ASSERT_TRUE(line);
      command = "/bin/sh -c " + desktop::ShellQuote(*line);
    } else {
      const bool gnome = std::string(clicked) == "GNOME Files";
      command = std::string(gnome ? "NAUTILUS" : "CAJA") + "_SCRIPT_SELECTED_URIS='file://" + item + "' '" +
                (gnome ? NautilusScriptPath() : CajaScriptPath()) + "'";
    }
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0);

    for (const MenuKind kind : {MenuKind::Files, MenuKind::Folders}) {
      for (const auto& [format, args] : test::ReadAllMenus(kind, true)) EXPECT_EQ(args, std::nullopt) << format;
      for (const std::string& path : {ServiceMenuPath(kind), NemoActionPath(kind), FileManagerActionPath(kind),
                                      MenuLauncherPath(kind)})
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(NautilusScriptPath()));
    EXPECT_FALSE(std::filesystem::exists(CajaScriptPath()));
    EXPECT_FALSE(std::filesystem::exists(GoneScriptPath()));
    EXPECT_EQ(test::ReadAll(ThunarActionsPath()), userFile);
    EXPECT_FALSE(std::filesystem::exists(m_logs + "/started.done"));
  }
}

// GLib's own Exec reader, where installed, starts the Dolphin entry's command with the item:
// the Exec line is put in an application entry that gio can launch.
TEST_F(StandInTest, GlibStartsTheServiceMenusExecWithTheItem) {
  if (!HaveTool("gio")) GTEST_SKIP() << "gio is not installed";
  RegisterFor(m_program);
  const std::string service = test::ReadAll(ServiceMenuPath(MenuKind::Folders));
  const std::size_t at = service.find("\nExec=");
  ASSERT_NE(at, std::string::npos);
  const std::string exec = service.substr(at + 1, service.find('\n', at + 1) - at - 1);
  const std::string entry =
      m_dir.Write("launch.desktop", "[Desktop Entry]\nType=Application\nName=Velloran\n" + exec + "\n");
  const std::string item = m_dir.Mkdir("a folder with spaces");
  const std::string command = "gio launch '" + entry + "' '" + item + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Calls(1), (std::multiset<std::string>{"[-d][" + item + "]"}));
}

TEST_F(DesktopTest, FilesFollowTheKeysAndAreRewrittenOnlyWhenTheyChange) {
  RegisterFor("/opt/velloran/velloran");
  struct stat first, second;
  ASSERT_EQ(stat(NemoActionPath(MenuKind::Files).c_str(), &first), 0);
  MirrorMenus();
  ASSERT_EQ(stat(NemoActionPath(MenuKind::Files).c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);

  // A moved program rewrites the entries; a key removed by anyone takes its entries with it, and
  // the GNOME script then hands on files only.
  RegisterFor("/new/place/velloran");
  EXPECT_EQ(test::ReadAllMenus(MenuKind::Files)[0].second, (Args{"/new/place/velloran", kItem}));
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Folder\\shell\\Pallix\\Command"), 0);
  MirrorMenus();
  for (const std::string& path : {ServiceMenuPath(MenuKind::Folders), NemoActionPath(MenuKind::Folders),
                                  FileManagerActionPath(MenuKind::Folders)})
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(test::ReadNautilusCommand(MenuKind::Folders), std::nullopt);
  EXPECT_EQ(test::ReadNautilusCommand(MenuKind::Files), (Args{"/new/place/velloran", kItem}));
  EXPECT_EQ(test::ReadThunarCommand("velloran-pallix-folder"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(ServiceMenuPath(MenuKind::Files)));
}

// The old "Open With" entries of earlier versions go at the next mirror, and with them the MIME
// cache's mention of us.
TEST_F(DesktopTest, OldOpenWithEntriesAreRemoved) {
  const std::string apps = DataHome() + "/applications";
  std::filesystem::create_directories(apps);
  std::ofstream(LegacyDesktopEntryPath(MenuKind::Folders))
      << "[Desktop Entry]\nType=Application\nName=Velloran\nExec=/opt/v -d %f\nMimeType=inode/directory;\n";
  std::ofstream(LegacyDesktopEntryPath(MenuKind::Files))
      << "[Desktop Entry]\nType=Application\nName=Velloran\nExec=/opt/v %f\nMimeType=application/octet-stream;\n";
  std::ofstream(apps + "/mimeinfo.cache") << "[MIME Cache]\ninode/directory=velloran-pallix-folder.desktop;\n";
  std::ofstream(apps + "/other.desktop") << "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n";
  RegisterFor("/opt/velloran/velloran");
  EXPECT_FALSE(std::filesystem::exists(LegacyDesktopEntryPath(MenuKind::Files)));
  EXPECT_FALSE(std::filesystem::exists(LegacyDesktopEntryPath(MenuKind::Folders)));
  EXPECT_TRUE(std::filesystem::exists(apps + "/other.desktop"));
  if (HaveTool("update-desktop-database")) {
    EXPECT_EQ(test::ReadAll(apps + "/mimeinfo.cache").find("velloran"), std::string::npos);
  }
}

// The user's own Thunar actions stay byte for byte around ours, whatever their layout.
TEST(ThunarMergeTest, KeepsTheUsersActionsAndReplacesOnlyOurs) {
  using namespace desktop;
  const std::string user =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- mine -->\n<actions>\n"
      "<action><icon>utilities-terminal</icon><name>Open &amp; Terminal</name>"
      "<unique-id>1600000000000000-1</unique-id><command>exo-open --launch TerminalEmulator %f</command>"
      "<description></description><patterns>*</patterns><startup-notify/><directories/></action>\n"
      "  <action>\n  <name>Old ours</name><unique-id>velloran-pallix-file</unique-id><command>x</command></action>\n"
      "<action>\n\t<name>Second</name>\n\t<unique-id>2</unique-id>\n\t<command>y</command>\n</action>\n"
      "</actions>\n";
  const std::vector<std::string> ids = {kThunarFileId, kThunarFolderId};
  const ThunarAction files{kThunarFileId, "Velloran", "for f in %F; do '/opt/v' \"$f\" & done", false};
  const ThunarAction folders{kThunarFolderId, "Velloran", "for f in %F; do '/opt/v' '-d' \"$f\" & done", true};
  const auto merged = MergeThunarActions(user, ids, {files, folders});
  ASSERT_TRUE(merged);
  const std::string keptHead = user.substr(0, user.find("  <action>\n  <name>Old"));
  const std::string keptSecond = "<action>\n\t<name>Second</name>\n\t<unique-id>2</unique-id>\n\t<command>y</command>\n</action>\n";
  EXPECT_EQ(merged->substr(0, keptHead.size() + keptSecond.size()), keptHead + keptSecond);
  EXPECT_EQ(merged->find("Old ours"), std::string::npos);
  EXPECT_NE(merged->find("<unique-id>velloran-pallix-folder</unique-id>\n\t<command>for f in %F; do "
                         "&apos;/opt/v&apos; &apos;-d&apos; &quot;$f&quot; &amp; done</command>"),
            std::string::npos);
  EXPECT_EQ(merged->substr(merged->size() - 11), "</actions>\n");

  // Merging again changes nothing; removing ours gives back exactly the user's part.
  EXPECT_EQ(MergeThunarActions(*merged, ids, {files, folders}), merged);
  EXPECT_EQ(MergeThunarActions(*merged, ids, {}), keptHead + keptSecond + "</actions>\n");
  // Thunar saving our action again in its own layout still counts as current.
  const std::string resaved = keptHead +
                              "<action>\n\t<icon>velloran</icon>\n\t<name>Velloran</name>\n\t<submenu></submenu>\n"
                              "\t<unique-id>velloran-pallix-folder</unique-id>\n\t<command>for f in %F; do '/opt/v' "
                              "'-d' \"$f\" &amp; done</command>\n\t<description></description>\n\t<range>*</range>\n"
                              "\t<patterns>*</patterns>\n\t<directories/>\n</action>\n</actions>\n";
  EXPECT_EQ(MergeThunarActions(resaved, ids, {folders}), resaved);
}

TEST(ThunarMergeTest, RefusesWhatIsNotAWellFormedActionList) {
  using namespace desktop;
  const std::vector<std::string> ids = {kThunarFileId};
  const std::string ourAction =
      "<action><name>V</name><unique-id>velloran-pallix-file</unique-id><command>x</command></action>";
  auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string(1, c) + '\0';
    return out;
  };
  const std::string cases[] = {
      "", "<actions><action></actions>", "<other></other>", "<actions>&bogus;</actions>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><actions></actions>", "no xml",
      // An entity holding our action: offsets taken inside it would point into the document type.
      "<!DOCTYPE actions [<!ENTITY ours \"" + ourAction + "\">]>\n<actions>\n<action><name>mine</name>"
      "<unique-id>1</unique-id></action>\n&ours;\n</actions>\n",
      "<!DOCTYPE actions>\n<actions>\n" + ourAction + "\n</actions>\n",
      "<!DOCTYPE actions SYSTEM \"actions.dtd\">\n<actions>\n</actions>\n",
      utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<actions>\n</actions>\n"),
      utf16le("<actions>\n</actions>\n").substr(2),
      "<actions>\n<action><name>caf\xE9</name></action>\n</actions>\n",  // Latin-1 bytes, no declaration
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MergeThunarActions(text, ids, {}), std::nullopt);
    EXPECT_EQ(MergeThunarActions(text, ids, {{kThunarFileId, "V", "y", false}}), std::nullopt);
  }
  // A UTF-8 byte-order mark is still UTF-8.
  const std::string bom = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + ourAction +
                          "\n<action><name>mine</name></action>\n</actions>\n";
  EXPECT_EQ(MergeThunarActions(bom, ids, {}),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action><name>mine</name></action>\n"
            "</actions>\n");
}


class ThunarFileTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    setenv("XDG_CONFIG_DIRS", (m_system.Path()).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_DIRS");
    DesktopTest::TearDown();
  }
  test::TempDir m_system;
};

// A malformed file is never overwritten, and standard error says why.
TEST_F(ThunarFileTest, MalformedFileIsLeftAndReported) {
  const std::string broken = "<actions>\n<action><name>mine</name>\n";
  std::filesystem::create_directories(ConfigHome() + "/Thunar");
  std::ofstream(ThunarActionsPath()) << broken;
  testing::internal::CaptureStderr();
  RegisterFor("/opt/velloran/velloran");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::ReadAll(ThunarActionsPath()), broken);
  EXPECT_NE(said.find(ThunarActionsPath() + " is not a well-formed"), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(NemoActionPath(MenuKind::Files)));  // the others are written
}

// A file in another encoding stays exactly as it is, with the same word as for a broken one.
TEST_F(ThunarFileTest, FileInAnotherEncodingIsLeftAndReported) {
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<actions>\n</actions>\n"))
    utf16 += std::string(1, c) + '\0';
  std::filesystem::create_directories(ConfigHome() + "/Thunar");
  std::ofstream(ThunarActionsPath(), std::ios::binary) << utf16;
  testing::internal::CaptureStderr();
  RegisterFor("/opt/velloran/velloran");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::ReadAll(ThunarActionsPath()), utf16);
  EXPECT_NE(said.find(ThunarActionsPath() + " is not a well-formed"), std::string::npos) << said;
}

// A uca.xml that is a link (to a dotfiles folder, say) is neither followed nor replaced.
TEST_F(ThunarFileTest, LinkedFileIsLeftAndReported) {
  const std::string target = m_system.Write("dotfiles/uca.xml", "<actions>\n</actions>\n");
  std::filesystem::create_directories(ConfigHome() + "/Thunar");
  std::filesystem::create_symlink(target, ThunarActionsPath());
  testing::internal::CaptureStderr();
  RegisterFor("/opt/velloran/velloran");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_symlink(ThunarActionsPath()));
  EXPECT_EQ(test::ReadAll(target), "<actions>\n</actions>\n");
  EXPECT_NE(said.find("is not a plain file"), std::string::npos) << said;
}

// Without a file of the user's own, ours starts from the system's so its actions stay in the menu;
// switched off, the copy goes again.
TEST_F(ThunarFileTest, StartsFromTheSystemFileAndRemovesTheCopyAgain) {
  // As Thunar ships it: element declarations in a document type, which Thunar drops when it saves.
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string docType = "<!DOCTYPE actions [\n  <!ELEMENT actions (action)+>\n  <!-- ] > -->\n"
                              "  <!ATTLIST name xml:lang CDATA #IMPLIED>\n]>\n";
  const std::string actions = "<actions>\n<action>\n\t<name>Open Terminal Here</name>\n\t<unique-id>1-1</unique-id>"
                              "\n\t<command>t</command>\n</action>\n";
  m_system.Write("Thunar/uca.xml", declaration + docType + actions + "</actions>\n");
  RegisterFor("/opt/velloran/velloran");
  const std::string ours = test::ReadAll(ThunarActionsPath());
  EXPECT_EQ(ours.substr(0, declaration.size() + actions.size()), declaration + actions);
  EXPECT_EQ(test::ReadThunarCommand("velloran-pallix-file"), (Args{"/opt/velloran/velloran", kItem}));
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "*\\shell\\Pallix"), 0);
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Folder\\shell\\Pallix"), 0);
  MirrorMenus();
  EXPECT_FALSE(std::filesystem::exists(ThunarActionsPath()));
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// Without XDG_DATA_HOME and HOME the data folder is the user's own home from the password database,
// never a shared folder such as /tmp that another user could have made first.
TEST(DataHomeTest, FallsBackToTheAccountsHome) {
  const std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string savedConfig = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DataHome(), "/home/someone/.local/share");
  EXPECT_EQ(ConfigHome(), "/home/someone/.config");
  unsetenv("HOME");
  const std::string fromAccount = DataHome();
  EXPECT_EQ(fromAccount.rfind("/tmp", 0), std::string::npos) << fromAccount;
  EXPECT_EQ(fromAccount.substr(fromAccount.size() - 13), "/.local/share");
  setenv("XDG_DATA_HOME", saved.c_str(), 1);
  setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
  setenv("HOME", savedHome.c_str(), 1);
}

TEST(DataHomeTest, ConfigDirsKeepTheAbsoluteEntries) {
  setenv("XDG_CONFIG_DIRS", "/a:rel::/b/c", 1);
  EXPECT_EQ(ConfigDirs(), (std::vector<std::string>{"/a", "/b/c"}));
  unsetenv("XDG_CONFIG_DIRS");
  EXPECT_EQ(ConfigDirs(), (std::vector<std::string>{"/etc/xdg"}));
}

}  // namespace
}  // namespace velloran
