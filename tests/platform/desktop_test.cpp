/*
 * Checks that menu commands held in registry keys come out as desktop entry files which start the
 * right program with the clicked item. The fixture writes the keys for a path and calls MirrorMenu
 * for files and for folders, and the tests then read the resulting files from disk. ParseExec
 * turns an Exec value back into an argument list, so a quoting mistake shows up as a different
 * list or as nullopt. One test goes further and lets gio start a real script. The last test checks
 * on its own how the data folder is chosen from the environment.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "tests/platform/registry_fixture.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using Args = std::vector<std::string>;

// Reads an Exec value back by the Desktop Entry rules, independently of the writer: string
// escapes first, then quoting, then field codes. nullopt for anything the rules do not allow.
std::optional<Args> ParseExec(const std::string& value) {
  // This pass has to finish before quotes are looked at, because a backslash is escaped once by
  // each layer. Four backslashes in the file become two here, and the quoted branch below turns
  // those two into one.
  std::string line;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      line += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\': line += '\\'; break;
      case 's': line += ' '; break;
      case 'n': line += '\n'; break;
      case 't': line += '\t'; break;
      case 'r': line += '\r'; break;
      default: return std::nullopt;
    }
  }
  Args args;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (line[i] == '"') {
      // Inside quotes a backslash may only precede a double quote, backtick, dollar sign or
      // backslash. The loop has no end condition of its own: it leaves at the closing quote, or
      // fails when the text runs out first.
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i >= line.size() || std::string("\"`$\\").find(line[i]) == std::string::npos) return std::nullopt;
        }
        arg += line[i];
      }
      ++i;
      // A closing quote must end the argument, so text glued to it, as in "a"b, is refused.
      if (i < line.size() && line[i] != ' ') return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ') {
        if (std::string("\t\n\"'\\><~|&;$*?#()`").find(line[i]) != std::string::npos) return std::nullopt;
        arg += line[i++];
      }
      // Only a whole unquoted %f stands for the item. A quoted "%f", or one joined to other text,
      // reaches the loop below and fails there as a lone percent sign.
      if (arg == "%f") {
        args.push_back("<item>");
        continue;
      }
    }
    std::string literal;
    // A doubled percent sign gives one and a single one is an error, so /tmp/100%%/v%%1%%f reads
    // back as /tmp/100%/v%1%f.
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        literal += arg[k];
      } else if (k + 1 < arg.size() && arg[k + 1] == '%') {
        literal += '%';
        ++k;
      } else {
        return std::nullopt;
      }
    }
    args.push_back(literal);
  }
  return args;
}

// Returns the raw text after the first "key=" that starts a line, whatever its group, with escapes
// left in place. The leading newline in the search keeps "Exec" from matching inside "TryExec=".
// The 2 added to the key length skips that newline and the equals sign. A missing key gives the
// same empty string as an empty value.
std::string KeyOf(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Files are removed after the base set-up and before the base tear-down, so both removals run
// while the registry fixture is in place, and no test sees entries left by an earlier one.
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
    // The registry holds the path in the code page, while the tests expect UTF-8 in the files. The
    // path must be convertible, as the result is dereferenced at once. Quotes inside it are not
    // escaped.
    const std::string program = "\"" + *CodePageFromUtf8(utf8Path) + "\"";
    SetString(HKEY_CLASSES_ROOT, "*\\shell\\Pallix", "", "Velloran");
    SetString(HKEY_CLASSES_ROOT, "*\\shell\\Pallix\\Command", "", program + " %1");
    SetString(HKEY_CLASSES_ROOT, "Folder\\shell\\Pallix", "", "Velloran");
    SetString(HKEY_CLASSES_ROOT, "Folder\\shell\\Pallix\\Command", "", program + " -d %1");
    MirrorMenu(MenuKind::Files);
    MirrorMenu(MenuKind::Folders);
  }
};

// In the third case the program itself contains quotes, one of them followed by a space, and the
// expected split still ends the program at the last quote. The fourth case shows that a run of
// spaces separates arguments without adding an empty one.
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
  // An empty value, an empty program name and a missing closing quote all give no argument list.
  EXPECT_EQ(SplitCommandValue(""), std::nullopt);
  EXPECT_EQ(SplitCommandValue("\"\" %1"), std::nullopt);
  EXPECT_EQ(SplitCommandValue("\"unterminated"), std::nullopt);
}

// Nasty program paths: the entries must validate and their Exec must give back exactly the
// program and the item as one argument.
TEST_F(DesktopTest, ExecStartsExactlyTheProgramWithTheItem) {
  const char* paths[] = {
      "/opt/velloran/velloran",
      "/home/u/My Apps/velloran",
      "/tmp/it's \"quoted\"/velloran",
      "/tmp/$HOME/`id`/velloran",
      "/tmp/back\\slash/v\\n",
      "/tmp/100%/v%1%f",
      "/tmp/tab\there/velloran",
      "/tmp/照片 工具/velloran",
  };
  const bool validate = HaveTool("desktop-file-validate");
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    RegisterFor(path);
    for (const MenuKind kind : {MenuKind::Files, MenuKind::Folders}) {
      // The folder command carries an extra -d before the item, as registered by RegisterFor.
      const Args expected = kind == MenuKind::Files ? Args{path, "<item>"} : Args{path, "-d", "<item>"};
      const std::string entry = test::ReadAll(DesktopEntryPath(kind));
      const std::string service = test::ReadAll(ServiceMenuPath(kind));
      EXPECT_EQ(ParseExec(KeyOf(entry, "Exec")), expected);
      EXPECT_EQ(ParseExec(KeyOf(service, "Exec")), expected);
      EXPECT_EQ(KeyOf(entry, "Name"), "Velloran");
      EXPECT_EQ(KeyOf(entry, "MimeType"), kind == MenuKind::Files ? "application/octet-stream;" : "inode/directory;");
      EXPECT_EQ(KeyOf(service, "MimeType"), kind == MenuKind::Files ? "all/allfiles;" : "inode/directory;");
      struct stat st;
      ASSERT_EQ(stat(ServiceMenuPath(kind).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);  // Dolphin runs only executable service menus
      // The path goes between single quotes in the shell command, so it must not contain one
      // itself. Without the tool the Exec comparisons above still run.
      if (validate) {
        const std::string command = "desktop-file-validate '" + DesktopEntryPath(kind) + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << entry;
      }
    }
  }
}

// GLib's launcher, where installed, really starts the program at a nasty path with the item.
TEST_F(DesktopTest, GioLaunchStartsTheProgramWithTheItem) {
  if (!HaveTool("gio")) GTEST_SKIP() << "gio is not installed";
  test::TempDir dir;
  // The path ends in a backslash, which would escape the closing quote in the Exec value if it
  // were written unescaped.
  const std::string program = dir.Mkdir("My $Apps \"x\"") + "/velloran`v`\\";
  const std::string record = dir / "args.txt";
  {
    // The inner block closes the stream before the launch, so the script is fully written and no
    // longer open for writing when the system executes it.
    std::ofstream script(program);
    // Brackets around each argument make the boundaries visible. Writing to a .part file and
    // renaming it means that once the record exists, its content is complete.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << record << ".part'\n"
           << "mv '" << record << ".part' '" << record << "'\n";
  }
  chmod(program.c_str(), 0755);
  RegisterFor(program);
  const std::string item = dir.Mkdir("a folder with spaces");
  const std::string command = "gio launch '" + DesktopEntryPath(MenuKind::Folders) + "' '" + item + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The launched script may still be running when gio returns, so the test waits up to ten seconds
  // for the record to appear.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(test::ReadAll(record), "[-d][" + item + "]");
}

TEST_F(DesktopTest, FilesFollowTheKeysAndAreRewrittenOnlyWhenTheyChange) {
  RegisterFor("/opt/velloran/velloran");
  struct stat first, second;
  ASSERT_EQ(stat(DesktopEntryPath(MenuKind::Files).c_str(), &first), 0);
  MirrorMenu(MenuKind::Files);
  ASSERT_EQ(stat(DesktopEntryPath(MenuKind::Files).c_str(), &second), 0);
  // An unchanged inode shows that the second mirroring did not put a new file in place of the old
  // one.
  EXPECT_EQ(first.st_ino, second.st_ino);
  if (HaveTool("update-desktop-database")) {
    EXPECT_NE(test::ReadAll(DataHome() + "/applications/mimeinfo.cache")
                  .find("inode/directory=velloran-pallix-folder.desktop;"),
              std::string::npos);
  }

  // A moved program rewrites the entries; a key removed by anyone takes its files with it.
  RegisterFor("/new/place/velloran");
  EXPECT_EQ(KeyOf(test::ReadAll(DesktopEntryPath(MenuKind::Files)), "Exec"), "/new/place/velloran %f");
  // Only the Command subkey goes; its parent key with the title stays, and that must be enough to
  // remove both folder files.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Folder\\shell\\Pallix\\Command"), 0);
  MirrorMenu(MenuKind::Folders);
  EXPECT_FALSE(std::filesystem::exists(DesktopEntryPath(MenuKind::Folders)));
  EXPECT_FALSE(std::filesystem::exists(ServiceMenuPath(MenuKind::Folders)));
  EXPECT_TRUE(std::filesystem::exists(DesktopEntryPath(MenuKind::Files)));
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// Without XDG_DATA_HOME and HOME the data folder is the user's own home from the password database,
// never a shared folder such as /tmp that another user could have made first.
TEST(DataHomeTest, FallsBackToTheAccountsHome) {
  // The values are copied into strings because the setenv and unsetenv calls below may invalidate
  // the pointers from getenv.
  const std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DataHome(), "/home/someone/.local/share");
  unsetenv("HOME");
  const std::string fromAccount = DataHome();
  // rfind with position 0 matches only at the very start, so npos means the path does not begin
  // with /tmp.
  EXPECT_EQ(fromAccount.rfind("/tmp", 0), std::string::npos) << fromAccount;
  // 13 is the length of "/.local/share".
  EXPECT_EQ(fromAccount.substr(fromAccount.size() - 13), "/.local/share");
  setenv("XDG_DATA_HOME", saved.c_str(), 1);
  setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace velloran
