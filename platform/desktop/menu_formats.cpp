#include "platform/desktop/menu_formats.h"

#include <cstring>

namespace velloran::desktop {
namespace {

bool IsReserved(char c) { return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr; }

std::string DoublePercent(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The arguments as a shell command line; the placeholder becomes item, the rest are quoted (and
// their percent signs doubled where the reader expands field codes first).
std::string ShellLine(const std::vector<std::string>& argv, const std::string& item, bool doublePercent) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    if (arg == kItemPlaceholder)
      line += item;
    else
      line += doublePercent ? DoublePercent(ShellQuote(arg)) : ShellQuote(arg);
  }
  return line;
}

}  // namespace

bool CanCarry(Format format, const MenuCommand& menu) {
  for (const std::string& arg : menu.argv) {
    if (arg == kItemPlaceholder) continue;
    for (unsigned char c : arg) {
      if ((format == Format::Nemo || format == Format::DesktopEntry) && c == '%') return false;
      if (format == Format::Thunar && c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
  }
  return true;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string EscapeKeyFileValue(const std::string& text) {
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

std::string DesktopExec(const std::vector<std::string>& argv) {
  std::string exec;
  for (const std::string& arg : argv) {
    if (!exec.empty()) exec += ' ';
    if (arg == kItemPlaceholder) {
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
  return EscapeKeyFileValue(exec);
}

std::string ServiceMenuText(const MenuCommand& menu, Kind kind) {
  const std::string name = EscapeKeyFileValue(menu.name);
  std::string text = "[Desktop Entry]\nType=Service\nName=" + name + "\nMimeType=";
  text += kind == Kind::Files ? "all/allfiles;\n" : "inode/directory;\n";
  text += "Actions=Pallix;\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nX-KDE-Priority=TopLevel\n\n";
  text += "[Desktop Action Pallix]\nName=" + name + "\nIcon=velloran\nExec=" + DesktopExec(menu.argv) + "\n";
  return text;
}

std::string NemoActionText(const MenuCommand& menu, Kind kind) {
  // Quote=single: Nemo puts each path in single quotes (escaping its own quotes) before its
  // shell-style parser splits the line. "nodirs" keeps the file entry off folders, which have
  // their own.
  std::string text = "[Nemo Action]\nName=" + EscapeKeyFileValue(menu.name) + "\nIcon-Name=velloran\nExec=" +
                     EscapeKeyFileValue(ShellLine(menu.argv, "%F", false)) + "\nSelection=s\nExtensions=";
  text += kind == Kind::Files ? "nodirs;\n" : "dir;\n";
  text += "Quote=single\n";
  return text;
}

std::string FileManagerActionText(const MenuCommand& menu, Kind kind) {
  // The reader expands %f into a shell-quoted path and %% into a percent sign, then splits the line
  // with GLib's shell parser; a singular code starts the command once per selected item.
  std::string text = "[Desktop Entry]\nType=Action\nName=" + EscapeKeyFileValue(menu.name) +
                     "\nIcon=velloran\nTargetContext=true\nProfiles=main;\n\n[X-Action-Profile main]\nExec=" +
                     EscapeKeyFileValue(ShellLine(menu.argv, "%f", true)) + "\nMimeTypes=";
  text += kind == Kind::Files ? "all/allfiles;\n" : "inode/directory;\n";
  return text;
}

std::string NautilusScriptText(const std::optional<MenuCommand>& files, const std::optional<MenuCommand>& folders) {
  auto start = [](const std::optional<MenuCommand>& menu) {
    return menu ? ShellLine(menu->argv, "\"$item\"", false) + " &" : std::string(":");
  };
  return "#!/bin/sh\n"
         "# Velloran in the GNOME Files context menu: starts the program once for every selected item,\n"
         "# folders with the folder command, everything else with the file command; each start hands its\n"
         "# item to the running window. GNOME Files lists the selection one path a line, so a path that\n"
         "# itself holds a newline cannot be passed this way.\n"
         "printf '%s\\n' \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" | while IFS= read -r item; do\n"
         "  [ -n \"$item\" ] || continue\n"
         "  if [ -d \"$item\" ]; then\n"
         "    " + start(folders) + "\n"
         "  else\n"
         "    " + start(files) + "\n"
         "  fi\n"
         "done\n";
}

std::string LauncherText(const MenuCommand& menu) {
  return "#!/bin/sh\n"
         "# Starts Velloran for an item chosen in a file manager whose menu format cannot hold the\n"
         "# program's path.\n"
         "exec " + ShellLine(menu.argv, "\"$1\"", false) + "\n";
}

std::string ThunarCommand(const MenuCommand& menu) {
  // Thunar expands %F into shell-quoted paths and %% into a percent sign, then runs the line with
  // /bin/sh -c; each start runs in the background so the first (the window) does not hold up the rest.
  return "for f in %F; do " + ShellLine(menu.argv, "\"$f\"", true) + " & done";
}

}  // namespace velloran::desktop
