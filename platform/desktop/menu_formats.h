// The texts of the file managers' menu files, each built from one menu command (the menu text and
// the argument list of a registry command value, UTF-8, the item placeholder "%1" among them).
// Every format is quoted by its own reader's rules, so each item reaches the program as one
// argument; where a format cannot hold the program's path, CanCarry says so and the caller
// writes the entry through a launcher script instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velloran::desktop {

enum class Kind { Files, Folders };

struct MenuCommand {
  std::string name;
  std::vector<std::string> argv;
  // The program the entry stands for, when argv[0] is a launcher script in front of it.
  std::string program;
  const std::string& Program() const { return program.empty() ? argv.front() : program; }
};

inline constexpr const char* kItemPlaceholder = "%1";

// Nemo looks for its field codes anywhere in the Exec text and older versions know no escape for
// a literal percent sign; GLib's Desktop Entry reader looks for the program before it turns %% into
// %, so a service menu with a percent sign in the program's path is not trusted either; Thunar's XML
// cannot hold most control characters.
enum class Format { DesktopEntry, Nemo, Thunar };
[[nodiscard]] bool CanCarry(Format format, const MenuCommand& menu);

// Each entry hides itself once the program is gone, as far as its format allows: TryExec in the
// Dolphin service menu and the file-manager action, Nemo's Dependencies; the scripts and Thunar's command check for the
// program and otherwise run the clean-up script (goneScript), which says so and removes every
// entry of ours.

// Dolphin service menu (Desktop Entry Exec rules).
std::string ServiceMenuText(const MenuCommand& menu, Kind kind);
// Nemo action: single selection, files without folders or folders only.
std::string NemoActionText(const MenuCommand& menu, Kind kind);
// Desktop Entry "Action" read by PCManFM-Qt (Caja has its scripts folder instead).
std::string FileManagerActionText(const MenuCommand& menu, Kind kind);
// The script for both kinds in GNOME Files or Caja, which hand the selection over as file
// addresses, one a line, in the named variable; either kind may be missing.
std::string SelectionScriptText(const std::optional<MenuCommand>& files, const std::optional<MenuCommand>& folders,
                                const std::string& urisVariable, const std::string& goneScript);
// A shell script that starts the command with its first argument as the item.
std::string LauncherText(const MenuCommand& menu);
// The shell command of a Thunar custom action: each selected item (%F) started on its own.
std::string ThunarCommand(const MenuCommand& menu, const std::string& goneScript);

// What the clean-up script removes, and the program whose absence it answers.
struct GoneEntries {
  std::string program;
  std::vector<std::string> files;   // entries, launchers, the scripts
  std::string thunarActions;        // uca.xml, from which only our actions go
  std::vector<std::string> thunarIds;
};
// The clean-up script: tells the user the program is gone, removes our actions from uca.xml (the
// user's own stay line for line), every listed file and itself. With an argument (make uninstall,
// naming the program it removed) it acts only when that is the program the entries stand for or
// that program is gone, and says nothing.
std::string GoneScriptText(const GoneEntries& entries);

// Text in single quotes for sh and GLib's shell parser.
std::string ShellQuote(const std::string& text);
// A string value escaped for a key file (backslash, newline, tab, carriage return).
std::string EscapeKeyFileValue(const std::string& text);
// The Exec value, escaped for a desktop file, that starts argv[0] with the other arguments; the
// placeholder becomes the field code %f.
std::string DesktopExec(const std::vector<std::string>& argv);

}  // namespace velloran::desktop
