/*
 * Checks the code that turns on hidden files in desktop file managers, first as pure text edits
 * and then end to end. The first two tests pass strings to the INI and Xfconf editors and compare
 * the whole result, so a lost or reordered line fails them. The fixture builds a private world of
 * compiled GSettings schemas, a key-file backend and a PATH holding a single folder, and the last
 * two tests run the real switch inside it. What counts as installed there depends on two things:
 * programs found on that PATH and schemas that gsettings can see.
 */
#include "platform/desktop/hidden_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/user_dirs.h"
#include "tests/temp_dir.h"

namespace velloran::desktop {
namespace {

TEST(HiddenFilesTest, SetsOneIniValueAndKeepsEveryOtherLine) {
  // The section, the key and the layout each matter. In the fourth case the ShowHidden under
  // [Behavior] stays false, and the new line goes after Mode=icon, before the blank line that
  // separates [Window]. The fifth text lacks a final newline, so one is added before the blank
  // line and the new section. In the last, ShowHiddenFiles merely begins with the key's name and
  // must not be taken for it.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "[FolderView]\nShowHidden=true\n"},
      {"[FolderView]\nShowHidden=false\nMode=icon\n", "[FolderView]\nShowHidden=true\nMode=icon\n"},
      {"[FolderView]\nShowHidden = false\n", "[FolderView]\nShowHidden=true\n"},
      {"[Behavior]\nShowHidden=false\n\n[FolderView]\nMode=icon\n\n[Window]\nWidth=3\n",
       "[Behavior]\nShowHidden=false\n\n[FolderView]\nMode=icon\nShowHidden=true\n\n[Window]\nWidth=3\n"},
      {"# mine\n[Window]\nWidth=3", "# mine\n[Window]\nWidth=3\n\n[FolderView]\nShowHidden=true\n"},
      {"[FolderView]\nShowHiddenFiles=false\n", "[FolderView]\nShowHiddenFiles=false\nShowHidden=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SetIniValue(c.text, "FolderView", "ShowHidden", "true"), c.expected);
  }
}

TEST(HiddenFilesTest, SetsTheXfconfPropertyAndKeepsTheOthers) {
  EXPECT_EQ(SetXfconfBoolTrue("", "thunar", "last-show-hidden"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<channel name=\"thunar\" version=\"1.0\">\n"
            "  <property name=\"last-show-hidden\" type=\"bool\" value=\"true\"/>\n</channel>\n");
  const std::string old = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<channel name=\"thunar\" version=\"1.0\">\n"
                          "  <property name=\"last-view\" type=\"string\" value=\"ThunarIconView\"/>\n"
                          "  <property name=\"last-show-hidden\" type=\"bool\" value=\"false\"/>\n</channel>\n";
  // The blank line after the XML declaration is gone from the expected text, so existing content
  // is kept as elements and not byte for byte. Only the value of the matching property differs.
  EXPECT_EQ(SetXfconfBoolTrue(old, "thunar", "last-show-hidden"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channel name=\"thunar\" version=\"1.0\">\n"
            "  <property name=\"last-view\" type=\"string\" value=\"ThunarIconView\"/>\n"
            "  <property name=\"last-show-hidden\" type=\"bool\" value=\"true\"/>\n</channel>\n");
  // An empty result means refusal: the first text has a root other than channel, the second does
  // not parse. Empty input is different and yields a new document, as above.
  EXPECT_EQ(SetXfconfBoolTrue("<other/>", "thunar", "last-show-hidden"), "");
  EXPECT_EQ(SetXfconfBoolTrue("<channel", "thunar", "last-show-hidden"), "");
}

// The real gsettings tool over GSettings' key-file store, with the schemas and keys the file
// managers install; stand-in programs say which file managers are installed.
class InstalledManagersTest : public testing::Test {
 protected:
  // The order matters: the old PATH is saved before any assertion can end the setup, and
  // glib-compile-schemas must run while that PATH is still in force.
  void SetUp() override {
    m_oldPath = std::getenv("PATH");
    m_bin = m_dir.Mkdir("bin");
    const std::string schemas = m_dir.Mkdir("schemas");
    m_dir.Mkdir("data");
    std::ofstream(schemas + "/managers.gschema.xml")
        << "<schemalist>\n"
           "<schema id=\"org.nemo.preferences\" path=\"/org/nemo/preferences/\">"
           "<key name=\"show-hidden-files\" type=\"b\"><default>false</default></key></schema>\n"
           "<schema id=\"org.mate.caja.preferences\" path=\"/org/mate/caja/preferences/\">"
           "<key name=\"show-hidden-files\" type=\"b\"><default>false</default></key></schema>\n"
           "<schema id=\"org.gtk.Settings.FileChooser\" path=\"/org/gtk/settings/file-chooser/\">"
           "<key name=\"show-hidden\" type=\"b\"><default>false</default></key></schema>\n"
           "<schema id=\"org.gtk.gtk4.Settings.FileChooser\" path=\"/org/gtk/gtk4/settings/file-chooser/\">"
           "<key name=\"show-hidden\" type=\"b\"><default>false</default></key></schema>\n"
           "</schemalist>\n";
    ASSERT_EQ(std::system(("glib-compile-schemas '" + schemas + "'").c_str()), 0);
    setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
    setenv("XDG_DATA_DIRS", (m_dir.Path() + "/data").c_str(), 1);  // no schema of the machine's own
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // Once PATH is narrowed to this folder, gsettings can be found by name only through this link.
    ASSERT_EQ(symlink("/usr/bin/gsettings", (m_bin + "/gsettings").c_str()), 0);
    setenv("PATH", m_bin.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", m_oldPath.c_str(), 1);
    unsetenv("GSETTINGS_SCHEMA_DIR");
    unsetenv("XDG_DATA_DIRS");
  }
  void Install(const std::string& program) {
    m_dir.Write("bin/" + program, "#!/bin/sh\n");
    chmod((m_bin + "/" + program).c_str(), 0755);
  }
  // Reads a value back through the tool's absolute path, with the schema folder and backend
  // inherited from the environment. The tool's newline is kept, hence "true\n" in the
  // expectations, and a pipe that cannot be opened gives an empty string.
  static std::string Get(const std::string& schema, const std::string& key) {
    std::string out;
    if (FILE* pipe = popen(("/usr/bin/gsettings get " + schema + " " + key).c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    return out;
  }
  test::TempDir m_dir;
  std::string m_oldPath, m_bin;
};

TEST_F(InstalledManagersTest, EveryInstalledManagerShowsHiddenFilesAndNoOtherIsTouched) {
  for (const char* program : {"thunar", "dolphin", "pcmanfm-qt"}) Install(program);
  const std::string lxqt = PcmanfmQtSettingsPath("lxqt");
  std::filesystem::create_directories(std::filesystem::path(lxqt).parent_path());
  std::ofstream(lxqt) << "[Behavior]\nSingleClick=true\n\n[FolderView]\nShowHidden=false\nMode=icon\n";
  // An unusual mode, so that the check at the end shows the rewrite keeps the file's permissions.
  chmod(lxqt.c_str(), 0600);

  const HiddenFilesResult result = ShowHiddenFilesEverywhere();
  // The comparison includes order, and PCManFM-Qt appears once although two of its profiles,
  // default and lxqt, are written.
  EXPECT_EQ(result.changed, (std::vector<std::string>{"Nemo", "Caja", "GTK 3 file chooser", "GTK 4 file chooser",
                                                      "Thunar", "Dolphin", "PCManFM-Qt"}));
  EXPECT_EQ(result.failed, std::vector<std::string>{});
  EXPECT_EQ(Get("org.nemo.preferences", "show-hidden-files"), "true\n");
  EXPECT_EQ(Get("org.mate.caja.preferences", "show-hidden-files"), "true\n");
  EXPECT_EQ(Get("org.gtk.Settings.FileChooser", "show-hidden"), "true\n");
  EXPECT_EQ(Get("org.gtk.gtk4.Settings.FileChooser", "show-hidden"), "true\n");
  EXPECT_NE(test::ReadAll(ThunarChannelPath()).find("<property name=\"last-show-hidden\" type=\"bool\" value=\"true\"/>"),
            std::string::npos);
  EXPECT_EQ(test::ReadAll(DolphinGlobalViewPath()), "[Settings]\nHiddenFilesShown=true\n");
  EXPECT_EQ(test::ReadAll(PcmanfmQtSettingsPath("default")), "[FolderView]\nShowHidden=true\n");
  EXPECT_EQ(test::ReadAll(lxqt), "[Behavior]\nSingleClick=true\n\n[FolderView]\nShowHidden=true\nMode=icon\n");
  struct stat st;
  ASSERT_EQ(stat(lxqt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstalledManagersTest, NothingInstalledChangesNothing) {
  // The gsettings link stays on PATH, but without this folder the tool knows none of the schemas.
  // That must count as not installed, so the failed list stays empty too.
  unsetenv("GSETTINGS_SCHEMA_DIR");
  const HiddenFilesResult result = ShowHiddenFilesEverywhere();
  EXPECT_EQ(result.changed, std::vector<std::string>{});
  EXPECT_EQ(result.failed, std::vector<std::string>{});
  for (const std::string& path : {ThunarChannelPath(), DolphinGlobalViewPath(), PcmanfmQtSettingsPath("default")})
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace velloran::desktop
