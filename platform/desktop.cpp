#include "platform/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/codepage.h"
#include "platform/registry.h"

extern char** environ;

namespace velloran {
namespace {

constexpr const char* kFileCommandKey = "\\*\\shell\\Pallix";
constexpr const char* kFolderCommandKey = "\\Folder\\shell\\Pallix";

const char* BaseName(MenuKind kind) {
  return kind == MenuKind::Files ? "velloran-pallix-file.desktop" : "velloran-pallix-folder.desktop";
}

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool CreateFolders(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string partial = dir.substr(0, pos);
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Writes text to path unless it already holds exactly that (and the mode); a new file replaces
// the old one by rename, so a reader never sees half a file. True when the file changed.
bool WriteIfChanged(const std::string& path, const std::string& text, mode_t mode) {
  std::string old;
  struct stat st;
  if (ReadFile(path, &old) && old == text && stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == mode)
    return false;
  if (!CreateFolders(ParentOf(path))) return false;
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

// update-desktop-database refreshes mimeinfo.cache, which some launchers read instead of the
// entries themselves. Started without a shell; its absence is not an error.
void RefreshMimeCache(const std::string& applications) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string tool = "update-desktop-database", quiet = "-q", dir = applications;
  char* argv[] = {tool.data(), quiet.data(), dir.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

bool IsReserved(char c) {
  return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr;
}

// The command and menu text of a verb key, as UTF-8; nullopt when the key or its command is
// missing or unusable.
struct MenuCommand {
  std::string name;
  std::vector<std::string> argv;
};

std::optional<MenuCommand> ReadMenuCommand(MenuKind kind) {
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_CLASSES_ROOT);
  const std::string key = kind == MenuKind::Files ? kFileCommandKey : kFolderCommandKey;
  MenuCommand menu;
  try {
    if (!reg.OpenKey(key, false)) return std::nullopt;
    std::string name = reg.ValueExists("") ? reg.ReadString("") : std::string();
    if (!reg.OpenKey("Command", false) || !reg.ValueExists("")) return std::nullopt;
    const auto argv = SplitCommandValue(reg.ReadString(""));
    if (!argv) return std::nullopt;
    for (const std::string& arg : *argv) {
      auto utf8 = Utf8FromCodePage(arg);
      if (!utf8) return std::nullopt;
      menu.argv.push_back(*utf8);
    }
    menu.name = Utf8FromCodePage(name).value_or(std::string());
    if (menu.name.empty()) menu.name = "Velloran";
  } catch (const ERegistryException&) {
    return std::nullopt;
  }
  return menu;
}

std::string EntryText(const MenuCommand& menu, MenuKind kind) {
  std::string text = "[Desktop Entry]\nType=Application\nName=" + EscapeDesktopValue(menu.name) +
                     "\nExec=" + DesktopExec(menu.argv) + "\nTerminal=false\nNoDisplay=true\nMimeType=";
  text += kind == MenuKind::Files ? "application/octet-stream;\n" : "inode/directory;\n";
  return text;
}

std::string ServiceMenuText(const MenuCommand& menu, MenuKind kind) {
  std::string text = "[Desktop Entry]\nType=Service\nMimeType=";
  text += kind == MenuKind::Files ? "all/allfiles;\n" : "inode/directory;\n";
  text += "Actions=Pallix;\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nX-KDE-Priority=TopLevel\n\n";
  text += "[Desktop Action Pallix]\nName=" + EscapeDesktopValue(menu.name) + "\nExec=" + DesktopExec(menu.argv) + "\n";
  return text;
}

}  // namespace

std::string DesktopEntryPath(MenuKind kind) { return DataHome() + "/applications/" + BaseName(kind); }

std::string ServiceMenuPath(MenuKind kind) { return DataHome() + "/kio/servicemenus/" + BaseName(kind); }

std::optional<std::vector<std::string>> SplitCommandValue(const std::string& command) {
  std::vector<std::string> argv;
  std::size_t pos = 0;
  if (!command.empty() && command[0] == '"') {
    const std::size_t close = command.rfind('"');
    if (close == 0) return std::nullopt;
    argv.push_back(command.substr(1, close - 1));
    pos = close + 1;
  } else {
    pos = command.find(' ');
    argv.push_back(command.substr(0, pos));
  }
  if (argv[0].empty()) return std::nullopt;
  while (pos != std::string::npos && pos < command.size()) {
    const std::size_t end = command.find(' ', pos);
    const std::string arg = command.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!arg.empty()) argv.push_back(arg);
    pos = end == std::string::npos ? end : end + 1;
  }
  return argv;
}

std::string DesktopExec(const std::vector<std::string>& argv) {
  std::string exec;
  for (const std::string& arg : argv) {
    if (!exec.empty()) exec += ' ';
    if (arg == "%1") {
      exec += "%f";
      continue;
    }
    bool quote = arg.empty();
    std::string body;
    for (char c : arg) {
      quote = quote || IsReserved(c);
      // Inside quotes these four keep their meaning only behind a backslash.
      if (c == '"' || c == '`' || c == '$' || c == '\\') body += '\\';
      body += c;
      // A literal percent sign is written twice, or it would start a field code.
      if (c == '%') body += '%';
    }
    exec += quote ? "\"" + body + "\"" : body;
  }
  // The string escapes apply before the quoting rules are read, so each backslash is doubled.
  return EscapeDesktopValue(exec);
}

std::string EscapeDesktopValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

void MirrorMenu(MenuKind kind) {
  try {
    const auto menu = ReadMenuCommand(kind);
    const std::string entry = DesktopEntryPath(kind);
    const std::string service = ServiceMenuPath(kind);
    bool entryChanged = false;
    if (menu) {
      entryChanged = WriteIfChanged(entry, EntryText(*menu, kind), 0644);
      // Dolphin runs only service menus that the user made executable.
      WriteIfChanged(service, ServiceMenuText(*menu, kind), 0755);
    } else {
      entryChanged = RemoveFile(entry);
      RemoveFile(service);
    }
    if (entryChanged) RefreshMimeCache(ParentOf(entry));
  } catch (...) {
    // A menu that cannot be mirrored leaves the desktop as it was; the registry is the record.
  }
}

}  // namespace velloran
