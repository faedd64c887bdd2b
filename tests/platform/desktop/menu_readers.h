// Reads the file managers' menu files back the way each file manager does, independently of the
// writer, and gives the argument list a click would start ("<item>" standing for the clicked path).
// A launcher script in the list is read through to the command it starts.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/desktop.h"
#include "tests/temp_dir.h"

namespace velloran::test {

using Args = std::vector<std::string>;
inline const std::string kItem = "<item>";

// A key file's value, with the key-file escapes undone; nullopt when the group or key is missing
// or an escape is not one of \\ \s \n \t \r.
inline std::optional<std::string> KeyFileValue(const std::string& text, const std::string& group, const std::string& key) {
  const std::size_t at = text.find("[" + group + "]\n");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = text.find("\n[", at + 1);
  const std::string body = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const std::size_t k = body.find("\n" + key + "=");
  if (k == std::string::npos) return std::nullopt;
  const std::size_t start = k + key.size() + 2;
  const std::string raw = body.substr(start, body.find('\n', start) - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i == raw.size()) return std::nullopt;
    switch (raw[i]) {
      case '\\': out += '\\'; break;
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// A Desktop Entry Exec value after the key-file escapes: quoting rules, then field codes (%f is the
// item, %% a percent sign). nullopt for anything the rules do not allow.
inline std::optional<Args> ParseDesktopExec(const std::string& line) {
  Args args;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i >= line.size() || std::string("\"`$\\").find(line[i]) == std::string::npos) return std::nullopt;
        }
        arg += line[i];
      }
      ++i;
      if (i < line.size() && line[i] != ' ') return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ') {
        if (std::string("\t\n\"'\\><~|&;$*?#()`").find(line[i]) != std::string::npos) return std::nullopt;
        arg += line[i++];
      }
      if (arg == "%f") {
        args.push_back(kItem);
        continue;
      }
    }
    std::string literal;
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

// Words as GLib's shell parser (and sh, without expansions) splits them: blanks and newlines
// separate, single quotes are literal, double quotes keep \ only before $ ` " \ and newline, a
// backslash outside quotes takes the next character, # starts a comment at the start of a word.
inline std::optional<Args> ParseShellWords(const std::string& line) {
  Args args;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') {
      if (line[i] == '\'') {
        const std::size_t close = line.find('\'', i + 1);
        if (close == std::string::npos) return std::nullopt;
        word += line.substr(i + 1, close - i - 1);
        i = close + 1;
      } else if (line[i] == '"') {
        for (++i;; ++i) {
          if (i >= line.size()) return std::nullopt;
          if (line[i] == '"') break;
          if (line[i] == '\\' && i + 1 < line.size() && std::string("$`\"\\\n").find(line[i + 1]) != std::string::npos)
            ++i;
          word += line[i];
        }
        ++i;
      } else if (line[i] == '\\') {
        if (i + 1 >= line.size()) return std::nullopt;
        if (line[i + 1] != '\n') word += line[i + 1];
        i += 2;
      } else {
        word += line[i++];
      }
    }
    args.push_back(word);
  }
  return args;
}

// Replaces each exact token (after a field-code pass: %% becomes %, code becomes replacement) and
// fails on any other field code, as a reader that knows only these would.
inline std::optional<std::string> ExpandCodes(const std::string& text, const std::string& code,
                                              const std::string& replacement, bool percentEscape) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
    } else if (text.compare(i, code.size(), code) == 0) {
      out += replacement;
      i += code.size() - 1;
    } else if (percentEscape && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

inline std::optional<Args> ReplaceWord(std::optional<Args> args, const std::string& word) {
  if (!args) return args;
  for (std::string& a : *args)
    if (a == word) a = kItem;
  return args;
}

// A launcher at the front is read through: its "exec" line with "$1" as the item.
inline std::optional<Args> ThroughLauncher(std::optional<Args> args) {
  if (!args || args->empty()) return args;
  for (const MenuKind kind : {MenuKind::Files, MenuKind::Folders}) {
    if ((*args)[0] != MenuLauncherPath(kind)) continue;
    const std::string text = ReadAll(MenuLauncherPath(kind));
    const std::size_t at = text.find("\nexec ");
    if (at == std::string::npos || args->size() != 2 || (*args)[1] != kItem) return std::nullopt;
    return ReplaceWord(ParseShellWords(text.substr(at + 6, text.find('\n', at + 1) - at - 6)), "$1");
  }
  return args;
}

inline std::string XmlUnescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find(';', i);
    const std::string entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity[0] == '#') out += static_cast<char>(std::stoi(entity.substr(1)));
    i = end;
  }
  return out;
}

// The command a Thunar action of that unique-id runs for one selected item while the program it
// checks for is there (checkProgram; else as if it were).
inline std::optional<Args> ReadThunarCommand(const std::string& uniqueId, bool checkProgram = false) {
  const std::string text = ReadAll(ThunarActionsPath());
  const std::size_t id = text.find("<unique-id>" + uniqueId + "</unique-id>");
  if (id == std::string::npos) return std::nullopt;
  const std::size_t start = text.find("<command>", id) + 9;
  const std::string command = XmlUnescape(text.substr(start, text.find("</command>", start) - start));
  // Thunar: %F becomes the quoted paths, %% a percent sign, then /bin/sh -c runs the line.
  const auto expanded = ExpandCodes(command, "%F", "'/sel/one'", true);
  const std::string check = "if [ -x ", loop = " ]; then for f in '/sel/one'; do ", tail = " & done; else sh ";
  if (!expanded || expanded->compare(0, check.size(), check) != 0) return std::nullopt;
  const std::size_t loopAt = expanded->find(loop), tailAt = expanded->rfind(tail);
  if (loopAt == std::string::npos || tailAt == std::string::npos || tailAt < loopAt) return std::nullopt;
  const auto program = ParseShellWords(expanded->substr(check.size(), loopAt - check.size()));
  if (!program || program->size() != 1 || (checkProgram && access((*program)[0].c_str(), X_OK) != 0))
    return std::nullopt;
  const std::size_t body = loopAt + loop.size();
  return ThroughLauncher(ReplaceWord(ParseShellWords(expanded->substr(body, tailAt - body)), "$f"));
}

// The command a GNOME Files or Caja script runs for a folder or for anything else.
inline std::optional<Args> ReadScriptCommand(const std::string& path, MenuKind kind) {
  const std::string text = ReadAll(path);
  const std::size_t branch = text.find("if [ -d \"$item\" ]; then\n");
  if (branch == std::string::npos) return std::nullopt;
  const std::string marker = kind == MenuKind::Folders ? "then\n    " : "else\n    ";
  const std::string end = kind == MenuKind::Folders ? "\n  else\n" : "\n  fi\n";
  const std::size_t at = text.find(marker, branch);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t stop = text.find(end, at);
  if (stop == std::string::npos) return std::nullopt;
  const std::string line = text.substr(at + marker.size(), stop - at - marker.size());
  if (line.size() < 2 || line.compare(line.size() - 2, 2, " &") != 0) return std::nullopt;
  return ThroughLauncher(ReplaceWord(ParseShellWords(line.substr(0, line.size() - 2)), "$item"));
}
inline std::optional<Args> ReadNautilusCommand(MenuKind kind) { return ReadScriptCommand(NautilusScriptPath(), kind); }

// TryExec as the Desktop Entry readers take it: a missing or non-executable program hides the entry.
inline bool TryExecPasses(const std::string& text, const std::string& group, bool checkProgram) {
  const auto tryExec = KeyFileValue(text, group, "TryExec");
  return !checkProgram || !tryExec || access(tryExec->c_str(), X_OK) == 0;
}

// Every format's command for one kind, by format name; an entry its file manager would hide (or
// that is not there) reads as nullopt; without checkProgram the program counts as present.
inline std::vector<std::pair<std::string, std::optional<Args>>> ReadAllMenus(MenuKind kind, bool checkProgram = false) {
  std::vector<std::pair<std::string, std::optional<Args>>> out;
  const std::string service = ReadAll(ServiceMenuPath(kind));
  const auto exec = TryExecPasses(service, "Desktop Entry", checkProgram)
                        ? KeyFileValue(service, "Desktop Action Pallix", "Exec")
                        : std::nullopt;
  out.emplace_back("Dolphin", ThroughLauncher(exec ? ParseDesktopExec(*exec) : std::nullopt));

  // Nemo with Quote=single puts the path in single quotes, then splits with GLib's shell parser;
  // an absolute path among Dependencies must exist.
  const std::string nemoText = ReadAll(NemoActionPath(kind));
  bool nemoShown = true;
  if (const auto deps = KeyFileValue(nemoText, "Nemo Action", "Dependencies")) {
    std::string dep;
    for (std::size_t i = 0; i < deps->size(); ++i) {
      if ((*deps)[i] == '\\' && i + 1 < deps->size() && (*deps)[i + 1] == ';') {
        dep += ';';
        ++i;
      } else if ((*deps)[i] == ';') {
        nemoShown = nemoShown && (!checkProgram || access(dep.c_str(), F_OK) == 0);
        dep.clear();
      } else {
        dep += (*deps)[i];
      }
    }
  }
  const auto nemo = nemoShown ? KeyFileValue(nemoText, "Nemo Action", "Exec") : std::nullopt;
  const auto nemoLine = nemo ? ExpandCodes(*nemo, "%F", "'/sel/one'", false) : std::nullopt;
  out.emplace_back("Nemo", ThroughLauncher(ReplaceWord(nemoLine ? ParseShellWords(*nemoLine) : std::nullopt, "/sel/one")));

  // PCManFM-Qt: %f becomes the shell-quoted path, %% a percent sign, then GLib's parser.
  const std::string fmaText = ReadAll(FileManagerActionPath(kind));
  const auto fma = TryExecPasses(fmaText, "X-Action-Profile main", checkProgram)
                       ? KeyFileValue(fmaText, "X-Action-Profile main", "Exec")
                       : std::nullopt;
  const auto fmaLine = fma ? ExpandCodes(*fma, "%f", "'/sel/one'", true) : std::nullopt;
  out.emplace_back("file-manager action",
                   ThroughLauncher(ReplaceWord(fmaLine ? ParseShellWords(*fmaLine) : std::nullopt, "/sel/one")));

  out.emplace_back("Thunar",
                   ReadThunarCommand(kind == MenuKind::Files ? "velloran-pallix-file" : "velloran-pallix-folder", checkProgram));
  out.emplace_back("GNOME Files", ReadNautilusCommand(kind));
  out.emplace_back("Caja", ReadScriptCommand(CajaScriptPath(), kind));
  return out;
}

}  // namespace velloran::test

namespace velloran::test {

// What desktop-file-validate says of a file beyond what it says of every file of that format: the
// KDE service menu and the file-manager action are Desktop Entry files with keys and a type the
// validator does not know. Empty when all is well.
inline std::string ValidatorComplaints(const std::string& path) {
  const std::string command = "desktop-file-validate '" + path + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  const char* const expected[] = {
      "\"all\" is an unregistered media type",
      "key \"MimeType\" is present in group \"Desktop Entry\", but the type is \"Service\"",
      "key \"Actions\" is present in group \"Desktop Entry\", but the type is \"Service\"",
      "key \"TryExec\" is present in group \"Desktop Entry\", but the type is \"Service\"",
      "value \"Action\" for key \"Type\" in group \"Desktop Entry\" is not a registered type",
      "file contains key \"TargetContext\" in group \"Desktop Entry\", but keys extending",
      "file contains key \"Profiles\" in group \"Desktop Entry\", but keys extending",
  };
  std::string rest;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool known = false;
    for (const char* e : expected) known = known || line.find(e) != std::string::npos;
    if (!known) rest += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rest;
}

}  // namespace velloran::test
