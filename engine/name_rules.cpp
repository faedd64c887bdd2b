#include "engine/name_rules.h"

#include <climits>
#include <cstdint>
#include <string_view>

#include "platform/codepage.h"
#include "platform/path.h"

namespace velloran {

// Rejection and the text "-1" give the same result, so a caller can only rely on values from 0 up.
// For example "$1F" gives 31, while "12 " gives -1 because of the trailing blank.
int ParseNumber(const std::string& text) {
  // StrToInt's rules: leading blanks, an optional sign, then decimal digits, or hexadecimal digits
  // after "$", "x" or "0x"; nothing may follow, and the value must fit in 32 signed bits.
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  if (i == n) return -1;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < n && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < n && (text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix with no digits after it, such as "-" or "0x", is rejected here.
  if (i == n) return -1;
  std::int64_t value = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    value = value * base + digit;
    // Checked per digit, so the 64-bit value cannot overflow on long input. One more than INT_MAX
    // passes because "-2147483648" needs it; without the minus sign the range check after the loop
    // rejects it.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) return -1;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return -1;
  return static_cast<int>(value);
}

// Finds the first bracket pair holding a non-negative number. In "<dir>_<10>" the inner text "dir"
// is rejected, the scan goes on with "_<10>", and the result is token "<10>" with next 10.
CounterToken ScanCounterToken(const std::string& text) {
  std::string rest = text;
  for (;;) {
    const std::size_t r = rest.find('<');
    if (r == std::string::npos) return {};
    // This search starts at the beginning, so a ">" may come before the "<". The inner text is
    // then empty and rejected, and the scan resumes after that ">": "a>b<5>" continues as "b<5>".
    const std::size_t s = rest.find('>');
    if (s == std::string::npos) return {};
    const std::string inner = s > r + 1 ? rest.substr(r + 1, s - r - 1) : std::string();
    const int v = ParseNumber(inner);
    // The token keeps the typed spelling because it is later searched for literally; "<007>"
    // starts at 7 and is replaced by "7", without padding.
    if (v >= 0) return CounterToken{true, "<" + inner + ">", v};
    rest = rest.substr(s + 1);
  }
}

namespace {

const std::string kDir = "<dir>";
const std::string kFile = "<file>";
const std::string kDate = "<date>";
const std::string kTime = "<time>";

// Files: every occurrence, case ignored. Directories: the first occurrence, case counts.
// Every variable starts with "<": a text without one is left alone without searching it.
void Substitute(std::string& s, const std::string& pat, const std::string& with, bool directoryForm) {
  if (s.find('<') == std::string::npos) return;
  if (!directoryForm) {
    ReplaceAllInPlace(s, pat, with, true);
    return;
  }
  const std::size_t hit = FindText(s, pat, 0, false);
  if (hit != std::string::npos) s.replace(hit, pat.size(), with);
}

}  // namespace

std::string ExpandTemplate(const std::string& text, TemplateField field, const EntryValues& values,
                           const RunSettings& settings, CounterToken* counter) {
  const bool dirForm = values.directoryForm;
  std::string out = text;
  // A search pattern expands only the name variables; a counter, "<date>" or "<time>" in it stays
  // literal text.
  if (field == TemplateField::ReplaceWhat) {
    Substitute(out, kDir, values.dirName, dirForm);
    if (!dirForm) Substitute(out, kFile, values.fileName, dirForm);
    return out;
  }
  // The counter goes first, so a bracketed number inside a substituted folder or file name is not
  // mistaken for it. All occurrences replaced in one call get the same number.
  if (counter && counter->present) {
    Substitute(out, counter->token, std::to_string(counter->next), dirForm);
    // Past the largest 32-bit number the count wraps, as a 32-bit register does; a signed
    // overflow would be undefined behaviour.
    counter->next = static_cast<int>(static_cast<std::uint32_t>(counter->next) + 1u);
  }
  Substitute(out, kDir, values.dirName, dirForm);
  if (!dirForm) Substitute(out, kFile, values.fileName, dirForm);
  Substitute(out, kDate, settings.dateText, dirForm);
  Substitute(out, kTime, settings.timeText, dirForm);
  return out;
}

std::string BuildNewName(const std::string& stem, NameOperation op, RunSettings& settings,
                         const EntryValues& values) {
  switch (op) {
    case NameOperation::Replace: {
      if (settings.replaceWhat.empty()) return stem;
      const std::string pattern =
          ExpandTemplate(settings.replaceWhat, TemplateField::ReplaceWhat, values, settings, nullptr);
      // Expanded before any match is looked for, so the counter advances even for an entry whose
      // stem lacks the pattern.
      const std::string replacement = ExpandTemplate(settings.replaceWith, TemplateField::ReplaceWith,
                                                     values, settings, &settings.replaceCounter);
      std::string result = stem;
      if (values.directoryForm) result = ReplaceFirst(stem, pattern, replacement);
      else ReplaceAllInPlace(result, pattern, replacement, true);
      return result.empty() ? stem : result;
    }
    case NameOperation::Delete: {
      // Positions count from 1, and the unset value -1 is refused here. Position 2 with count 3
      // turns "abcdef" into "aef"; a count reaching past the end removes just what is there.
      if (settings.deletePos < 1 || settings.deleteCount < 1) return stem;
      const auto start = static_cast<std::size_t>(settings.deletePos - 1);
      if (start >= stem.size()) return stem;
      std::string result = stem;
      result.erase(start, static_cast<std::size_t>(settings.deleteCount));
      // A file may lose its whole stem (the name becomes the extension); a directory keeps its name.
      return result.empty() && values.directoryForm ? stem : result;
    }
    case NameOperation::Insert: {
      if (settings.insertPos < 0 || settings.insertText.empty()) return stem;
      const std::string text = ExpandTemplate(settings.insertText, TemplateField::InsertText, values,
                                              settings, &settings.insertCounter);
      // Position 0 acts as 1. Position 3 puts "X" into "abcd" as "abXcd", and a position past the
      // end appends.
      const auto index = static_cast<std::size_t>(settings.insertPos < 1 ? 1 : settings.insertPos);
      std::string result = stem;
      if (index - 1 >= result.size()) result += text;
      else result.insert(index - 1, text);
      return result.empty() ? stem : result;
    }
    case NameOperation::None:
      break;
  }
  return stem;
}

std::string BuildNewPath(const std::string& oldPath, RunSettings& settings, NameOperation op) {
  const std::size_t slash = oldPath.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view folder(oldPath.data(), nameStart);
  const std::string_view name(oldPath.data() + nameStart, oldPath.size() - nameStart);
  const std::size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  const std::string stem(name.substr(0, name.size() - ext.size()));

  EntryValues values;
  // <dir>: the last component of the folder part, between the last "/" before the final "/" and it.
  if (folder.size() >= 2) {
    // Starting at size - 2 skips the folder's final "/". With no earlier "/", as in "b/x.txt",
    // dirName stays empty.
    const std::size_t earlier = folder.rfind('/', folder.size() - 2);
    if (earlier != std::string::npos)
      values.dirName.assign(folder.substr(earlier + 1, folder.size() - earlier - 2));
  }
  // <file>: the name up to its first ".".
  const std::size_t firstDot = name.find('.');
  if (firstDot != std::string::npos) values.fileName.assign(name.substr(0, firstDot));

  const std::string newStem = BuildNewName(stem, op, settings, values);
  // When both extensions are set, the result comes from oldPath and newStem is dropped, though
  // BuildNewName has already advanced its counter.
  if (!settings.oldExt.empty() && !settings.newExt.empty())
    return ReplaceAll(oldPath, settings.oldExt, settings.newExt, true);
  std::string out;
  out.reserve(folder.size() + newStem.size() + ext.size());
  out.append(folder).append(newStem).append(ext);
  return out;
}

void AdvanceCounters(RunSettings& settings, NameOperation op, std::uint64_t n) {
  auto advance = [n](CounterToken& c) {
    if (c.present) c.next = static_cast<int>(static_cast<std::uint32_t>(c.next) + static_cast<std::uint32_t>(n));
  };
  if (op == NameOperation::Replace && !settings.replaceWhat.empty()) advance(settings.replaceCounter);
  if (op == NameOperation::Insert && settings.insertPos >= 0 && !settings.insertText.empty())
    advance(settings.insertCounter);
}

std::string BuildNewDirPath(const std::string& dirPath, RunSettings& settings, NameOperation op) {
  const std::size_t slash = dirPath.rfind('/');
  if (slash == std::string::npos) return dirPath;
  const std::string parent = dirPath.substr(0, slash + 1);
  const std::string name = dirPath.substr(slash + 1);
  EntryValues values;
  values.dirName = name;
  values.directoryForm = true;
  // Counters continue from wherever earlier calls with the same settings left them.
  return parent + BuildNewName(name, op, settings, values);
}

}  // namespace velloran
