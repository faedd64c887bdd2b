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
  // Dolphin hides a service menu whose TryExec is missing (desktop-file-validate knows the key for
  // applications only).
  std::string text = "[Desktop Entry]\nType=Service\nName=" + name + "\nTryExec=" + EscapeKeyFileValue(menu.Program()) +
                     "\nMimeType=";
  text += kind == Kind::Files ? "all/allfiles;\n" : "inode/directory;\n";
  text += "Actions=Pallix;\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nX-KDE-Priority=TopLevel\n\n";
  text += "[Desktop Action Pallix]\nName=" + name + "\nIcon=velloran\nExec=" + DesktopExec(menu.argv) + "\n";
  return text;
}

std::string NemoActionText(const MenuCommand& menu, Kind kind) {
  // Quote=single: Nemo puts each path in single quotes (escaping its own quotes) before its
  // shell-style parser splits the line. "nodirs" keeps the file entry off folders, which have
  // their own. Dependencies is a list: a semicolon of the path is escaped.
  std::string dependency;
  for (char c : EscapeKeyFileValue(menu.Program())) dependency += c == ';' ? std::string("\\;") : std::string(1, c);
  std::string text = "[Nemo Action]\nName=" + EscapeKeyFileValue(menu.name) + "\nIcon-Name=velloran\nExec=" +
                     EscapeKeyFileValue(ShellLine(menu.argv, "%F", false)) + "\nSelection=s\nExtensions=";
  text += kind == Kind::Files ? "nodirs;\n" : "dir;\n";
  text += "Quote=single\nDependencies=" + dependency + ";\n";
  return text;
}

std::string FileManagerActionText(const MenuCommand& menu, Kind kind) {
  // The reader expands %f into a shell-quoted path and %% into a percent sign, then splits the line
  // with GLib's shell parser; a singular code starts the command once per selected item. Caja's
  // own reader of this folder (caja-actions) runs under MATE, where Caja shows our script instead.
  std::string text = "[Desktop Entry]\nType=Action\nName=" + EscapeKeyFileValue(menu.name) +
                     "\nIcon=velloran\nTargetContext=true\nNotShowIn=MATE;\nProfiles=main;\n\n"
                     "[X-Action-Profile main]\nExec=" +
                     EscapeKeyFileValue(ShellLine(menu.argv, "%f", true)) +
                     "\nTryExec=" + EscapeKeyFileValue(menu.Program()) + "\nMimeTypes=";
  text += kind == Kind::Files ? "all/allfiles;\n" : "inode/directory;\n";
  return text;
}

std::string SelectionScriptText(const std::optional<MenuCommand>& files, const std::optional<MenuCommand>& folders,
                                const std::string& urisVariable, const std::string& goneScript) {
  auto start = [](const std::optional<MenuCommand>& menu) {
    return menu ? ShellLine(menu->argv, "\"$item\"", false) + " &" : std::string(":");
  };
  std::string programs;
  for (const auto* menu : {&files, &folders})
    if (*menu) programs += " " + ShellQuote((*menu)->Program());
  return "#!/bin/sh\n"
         "# Velloran in the file manager's Scripts menu: starts the program once for every selected item,\n"
         "# folders with the folder command, everything else with the file command; each start hands its\n"
         "# item to the running window. The selection comes as file addresses, one a line, with every\n"
         "# unusual byte percent-encoded, so a name holding a newline stays one item.\n"
         "for program in" + programs + "; do\n"
         "  if [ ! -x \"$program\" ]; then\n"
         "    [ -f " + ShellQuote(goneScript) + " ] && exec sh " + ShellQuote(goneScript) + "\n"
         "    rm -f -- \"$0\"\n"
         "    exit 0\n"
         "  fi\n"
         "done\n"
         "# The local path of a file:/// address; fails for any other address or a malformed escape.\n"
         "decode() {\n"
         "  case $1 in file:///*) ;; *) return 1 ;; esac\n"
         "  rest=${1#file://} out=\n"
         "  while :; do\n"
         "    case $rest in *[%\\\\]*) ;; *) break ;; esac\n"
         "    head=${rest%%[%\\\\]*}\n"
         "    rest=${rest#\"$head\"}\n"
         "    out=$out$head\n"
         "    case $rest in\n"
         "      \\\\*) out=\"$out\\\\0134\" rest=${rest#?} ;;\n"
         "      %[0-9A-Fa-f][0-9A-Fa-f]*)\n"
         "        hex=${rest#%}\n"
         "        hex=${hex%\"${hex#??}\"}\n"
         "        n=$((0x$hex))\n"
         "        [ \"$n\" -ne 0 ] || return 1\n"
         "        out=\"$out\\\\0$((n / 64))$((n / 8 % 8))$((n % 8))\" rest=${rest#???} ;;\n"
         "      *) return 1 ;;\n"
         "    esac\n"
         "  done\n"
         "  printf '%b' \"$out$rest\"\n"
         "}\n"
         "printf '%s\\n' \"$" + urisVariable + "\" | while IFS= read -r uri; do\n"
         "  item=$(decode \"$uri\" && echo x) || continue\n"
         "  item=${item%x}\n"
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

std::string ThunarCommand(const MenuCommand& menu, const std::string& goneScript) {
  // Thunar expands %F into shell-quoted paths and %% into a percent sign, then runs the line with
  // /bin/sh -c; each start runs in the background so the first (the window) does not hold up the rest.
  // Thunar's actions cannot hide themselves: the command looks for the program first.
  return "if [ -x " + DoublePercent(ShellQuote(menu.Program())) + " ]; then for f in %F; do " +
         ShellLine(menu.argv, "\"$f\"", true) + " & done; else sh " + DoublePercent(ShellQuote(goneScript)) + "; fi";
}

std::string GoneScriptText(const GoneEntries& entries) {
  std::string files, ids;
  for (const std::string& f : entries.files) files += " \\\n  " + ShellQuote(f);
  for (const std::string& id : entries.thunarIds) ids += (ids.empty() ? "" : "|") + id;
  const std::string program = ShellQuote(entries.program);
  return "#!/bin/sh\n"
         "# Removes Velloran's file-manager menu entries once the program is gone; started by an entry\n"
         "# that found the program missing, or by make uninstall with the program it removes.\n"
         "quiet=\n"
         "if [ $# -gt 0 ]; then\n"
         "  [ \"$1\" = " + program + " ] || [ ! -e " + program + " ] || exit 1\n"
         "  quiet=1\n"
         "fi\n"
         "# Our Thunar actions stand on lines of their own from <action> to </action>; every other line\n"
         "# of the file stays as it is.\n"
         "uca=" + ShellQuote(entries.thunarActions) + "\n"
         "if [ -f \"$uca\" ] && [ ! -L \"$uca\" ] && grep -Eq '<unique-id>(" + ids + ")</unique-id>' \"$uca\"; then\n"
         "  tmp=$(mktemp \"$uca.XXXXXX\") || exit 1\n"
         "  if awk '\n"
         "    /^[ \\t]*<action>[ \\t]*$/ { held = $0 \"\\n\"; holding = 1; ours = 0; next }\n"
         "    holding {\n"
         "      held = held $0 \"\\n\"\n"
         "      if ($0 ~ /<unique-id>(" + ids + ")<\\/unique-id>/) ours = 1\n"
         "      if ($0 ~ /^[ \\t]*<\\/action>[ \\t]*$/) { if (!ours) printf \"%s\", held; holding = 0 }\n"
         "      next\n"
         "    }\n"
         "    { print }\n"
         "    END { if (holding) printf \"%s\", held }' \"$uca\" > \"$tmp\"; then\n"
         "    chmod --reference=\"$uca\" \"$tmp\" 2>/dev/null\n"
         "    mv -f \"$tmp\" \"$uca\"\n"
         "  else\n"
         "    rm -f \"$tmp\"\n"
         "  fi\n"
         "fi\n"
         "rm -f --" + files + "\n"
         "rm -f -- \"$0\"\n"
         "# Told once everything is gone (a dialog waits for its button).\n"
         "[ -z \"$quiet\" ] || exit 0\n"
         "text=\"Velloran 已不在 \"" + program + "\"，文件管理器右键菜单中的 Velloran 项已移除。\"\n"
         "echo \"$text\" >&2\n"
         "if command -v notify-send >/dev/null 2>&1; then notify-send Velloran \"$text\"\n"
         "elif command -v zenity >/dev/null 2>&1; then zenity --info --title=Velloran --text=\"$text\"\n"
         "elif command -v kdialog >/dev/null 2>&1; then kdialog --title Velloran --msgbox \"$text\"\n"
         "fi\n"
         "exit 0\n";
}

}  // namespace velloran::desktop
