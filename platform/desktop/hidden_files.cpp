/*
 * Turns on the display of hidden files for each supported file manager and file chooser it finds,
 * and gathers what worked and what failed in one HiddenFilesResult passed along by reference. A
 * setting is reached in one of two ways: by running a command-line tool and judging its exit
 * status, or by reading a settings file, computing its new text and writing that back. The two
 * functions that compute text touch no files, so they can be tried on plain strings. A program
 * that is not found in PATH appears in neither list.
 */
#include "platform/desktop/hidden_files.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/desktop/desktop_files.h"
#include "platform/desktop/user_dirs.h"

extern char** environ;

namespace velloran::desktop {
namespace {

// Whether a program of that name is in PATH.
bool Installed(const std::string& name) {
  // An unset PATH falls back to three usual folders. Empty pieces, as in "/usr/bin::/bin", are
  // skipped, so the current folder is not searched on their account.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Runs a tool without a shell; its standard output when it exits with 0.
std::optional<std::string> Run(std::vector<std::string> argv) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the tool; the copy made on descriptor 1 does not
  // carry the flag and stays open there.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // These pointers lead into argv's own strings, so argv must stay alive and unchanged until the
  // spawn call returns.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before reading starts, or the read below would never see the
  // end of the output.
  close(pipeFds[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    // The output is drained before waitpid: a tool that filled the pipe would otherwise block
    // while we waited for its exit.
    for (;;) {
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(pipeFds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A GSettings key set to true where its schema and key exist; nothing where they do not.
void SetGSettings(const char* label, const char* schema, const char* key, HiddenFilesResult& result) {
  const auto writable = Run({"gsettings", "writable", schema, key});
  if (!writable) return;  // not installed (no schema or no such key)
  // The tool's answer ends in a newline, so only the first four characters are compared.
  if (writable->compare(0, 4, "true") != 0) {
    result.failed.push_back(std::string(label) + ": " + schema + " " + key + " is locked");
    return;
  }
  if (Run({"gsettings", "set", schema, key, "true"}))
    result.changed.push_back(label);
  else
    result.failed.push_back(std::string(label) + ": gsettings could not set " + schema + " " + key);
}

// Replaces a plain file's text, keeping its mode (a new one gets 0644); a link is left alone.
bool WriteKeeping(const std::string& path, const std::string& text) {
  struct stat st;
  const bool exists = lstat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return false;
  // The return value is no use here, since false means either an unchanged file or a failed write.
  // Reading the file back settles it: success means the wanted text is there, whoever wrote it.
  WriteIfChanged(path, text, exists ? (st.st_mode & 07777) : 0644);
  const auto back = ReadFileNoFollow(path);
  return back && *back == text;
}

// A missing file counts as empty text, so the file then made holds just the group and its one
// entry.
bool SetIniFile(const std::string& path, const std::string& group, const std::string& key, const std::string& value) {
  const std::string old = ReadFileNoFollow(path).value_or(std::string());
  return WriteKeeping(path, SetIniValue(old, group, key, value));
}

void SetThunar(HiddenFilesResult& result) {
  if (!Installed("thunar")) return;
  // Through the daemon where one answers, so a running Thunar sees it and the daemon does not
  // write its older copy back over the file later.
  if (Installed("xfconf-query") &&
      Run({"xfconf-query", "-c", "thunar", "-p", "/last-show-hidden", "-n", "-t", "bool", "-s", "true"})) {
    result.changed.push_back("Thunar");
    return;
  }
  const std::string path = ThunarChannelPath();
  const auto old = ReadFileNoFollow(path);
  // An empty result means the existing text was not a channel; the file is then left untouched and
  // reported as failed.
  const std::string text = SetXfconfBoolTrue(old ? *old : std::string(), "thunar", "last-show-hidden");
  if (!text.empty() && WriteKeeping(path, text))
    result.changed.push_back("Thunar");
  else
    result.failed.push_back("Thunar: " + path + " is not an xfconf channel file");
}

}  // namespace

std::string DolphinGlobalViewPath() { return DataHome() + "/dolphin/view_properties/global/.directory"; }
std::string PcmanfmQtSettingsPath(const std::string& profile) {
  return ConfigHome() + "/pcmanfm-qt/" + profile + "/settings.conf";
}
std::string ThunarChannelPath() { return ConfigHome() + "/xfce4/xfconf/xfce-perchannel-xml/thunar.xml"; }

// Works on a list of lines: replaces the first line with the key inside the first matching group,
// else inserts the entry there, else appends the group. Every line is written back with a newline,
// so a last line without one gains it.
std::string SetIniValue(const std::string& text, const std::string& group, const std::string& key,
                        const std::string& value) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  const std::string header = "[" + group + "]", entry = key + "=" + value;
  std::optional<std::size_t> groupAt, insertAt;
  bool done = false;
  for (std::size_t i = 0; i < lines.size() && !done; ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] == '[') {
      // The next header ends the group, so the same key in a later group is not touched.
      if (groupAt) break;
      if (line == header) {
        groupAt = i;
        insertAt = i + 1;
      }
      continue;
    }
    if (!groupAt) continue;
    const std::size_t eq = line.find('=');
    std::string name = line.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    // A line without an equals sign yields its whole text as the name, hence the test of eq as
    // well. Spaces before the sign are ignored: "ShowHidden = false" matches ShowHidden and
    // becomes "ShowHidden=true".
    if (eq != std::string::npos && name == key) {
      lines[i] = entry;
      done = true;
    } else if (!line.empty()) {
      // Blank lines do not move the insertion point. With "[A]", "x=1", "", "[B]" it ends at 2, so
      // a new key for A lands right after "x=1", ahead of the blank line.
      insertAt = i + 1;
    }
  }
  if (!done) {
    if (groupAt) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insertAt), entry);
    } else {
      if (!lines.empty() && !lines.back().empty()) lines.push_back("");
      lines.push_back(header);
      lines.push_back(entry);
    }
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The channel name is used only when a new text is made from empty input. Text that does not
// parse, or whose root element is not a channel, gives an empty string.
std::string SetXfconfBoolTrue(const std::string& text, const std::string& channel, const std::string& name) {
  if (text.empty())
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<channel name=\"" + channel +
           "\" version=\"1.0\">\n  <property name=\"" + name + "\" type=\"bool\" value=\"true\"/>\n</channel>\n";
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "channel.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return {};
  std::string out;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root && xmlStrEqual(root->name, BAD_CAST "channel")) {
    xmlNodePtr found = nullptr;
    // Only direct children of the root are looked at, so a property of the same name nested in
    // another one is not mistaken for it.
    for (xmlNodePtr n = root->children; n && !found; n = n->next) {
      if (n->type != XML_ELEMENT_NODE || !xmlStrEqual(n->name, BAD_CAST "property")) continue;
      xmlChar* propName = xmlGetProp(n, BAD_CAST "name");
      if (propName && name == reinterpret_cast<const char*>(propName)) found = n;
      // xmlGetProp returns a copy that the caller must free, whether or not it matched.
      xmlFree(propName);
    }
    if (!found) {
      found = xmlNewChild(root, nullptr, BAD_CAST "property", nullptr);
      xmlSetProp(found, BAD_CAST "name", BAD_CAST name.c_str());
    }
    // The type is set along with the value, because a property found in the file may have been
    // stored with another type.
    xmlSetProp(found, BAD_CAST "type", BAD_CAST "bool");
    xmlSetProp(found, BAD_CAST "value", BAD_CAST "true");
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "UTF-8", 1);
    if (buffer) out.assign(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
    xmlFree(buffer);
  }
  // Frees the whole tree, including a property added above; the dumped text had its own buffer.
  xmlFreeDoc(doc);
  return out;
}

HiddenFilesResult ShowHiddenFilesEverywhere() {
  HiddenFilesResult result;
  if (Installed("gsettings")) {
    // GNOME Files up to 42 has its own key; from 43 on it follows the GTK 4 file chooser's.
    SetGSettings("GNOME Files", "org.gnome.nautilus.preferences", "show-hidden-files", result);
    SetGSettings("Nemo", "org.nemo.preferences", "show-hidden-files", result);
    SetGSettings("Caja", "org.mate.caja.preferences", "show-hidden-files", result);
    SetGSettings("GTK 3 file chooser", "org.gtk.Settings.FileChooser", "show-hidden", result);
    SetGSettings("GTK 4 file chooser", "org.gtk.gtk4.Settings.FileChooser", "show-hidden", result);
  }
  SetThunar(result);
  if (Installed("dolphin")) {
    // With "use common display style for all folders" (Dolphin's default) these properties are
    // the ones every folder shows.
    if (SetIniFile(DolphinGlobalViewPath(), "Settings", "HiddenFilesShown", "true"))
      result.changed.push_back("Dolphin");
    else
      result.failed.push_back("Dolphin: " + DolphinGlobalViewPath() + " could not be written");
  }
  if (Installed("pcmanfm-qt")) {
    std::vector<std::string> profiles = {"default"};
    std::error_code ec;
    // With the error code, a missing settings folder gives an empty loop instead of an exception,
    // and the default profile is still written.
    for (const auto& entry : std::filesystem::directory_iterator(ConfigHome() + "/pcmanfm-qt", ec))
      if (entry.is_directory(ec) && entry.path().filename() != "default") profiles.push_back(entry.path().filename());
    bool ok = true;
    // The call stands before "&& ok", so a failure in one profile does not keep the remaining ones
    // from being set; the program is reported once for all of them.
    for (const std::string& profile : profiles)
      ok = SetIniFile(PcmanfmQtSettingsPath(profile), "FolderView", "ShowHidden", "true") && ok;
    if (ok)
      result.changed.push_back("PCManFM-Qt");
    else
      result.failed.push_back("PCManFM-Qt: a settings file could not be written");
  }
  return result;
}

}  // namespace velloran::desktop
