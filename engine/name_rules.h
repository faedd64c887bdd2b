// Name rewrite rules: the extension change and the three name operations (replace, delete, insert)
// with their template variables. Pure text functions over code-page strings; they touch no file.
#pragma once

#include <cstdint>
#include <string>

namespace velloran {

// The running number of one template field.
struct CounterToken {
  bool present = false;
  std::string token;  // the bracket pair as typed, e.g. "<10>"
  int next = 0;       // the number the next entry receives
};

enum class NameOperation { None, Replace, Delete, Insert };

// The values a run takes from the window once, when it starts.
struct RunSettings {
  int fileCount = 0;
  std::string dateText, timeText;
  std::string replaceWhat, replaceWith;
  CounterToken replaceCounter;
  std::string insertText;
  CounterToken insertCounter;
  int deletePos = -1, deleteCount = -1, insertPos = -1;
  std::string oldExt, newExt;
};

// Which variables a field expands.
enum class TemplateField { ReplaceWhat, ReplaceWith, InsertText };

// The variable values of one entry.
struct EntryValues {
  std::string dirName;   // <dir>
  std::string fileName;  // <file> (first-dot name); unused in the directory form
  bool directoryForm = false;
};

// StrToInt-style conversion of a field's text: -1 for empty or rejected text.
int ParseNumber(const std::string& text);
CounterToken ScanCounterToken(const std::string& text);

// Substitutes the variables of one field for one entry and advances that field's counter.
std::string ExpandTemplate(const std::string& text, TemplateField field, const EntryValues& values,
                           const RunSettings& settings, CounterToken* counter);
// The new stem (file form) or new name (directory form) of one entry.
std::string BuildNewName(const std::string& stem, NameOperation op, RunSettings& settings,
                         const EntryValues& values);
std::string BuildNewPath(const std::string& oldPath, RunSettings& settings, NameOperation op);

// The counters as they stand n entries later: every BuildNewPath or BuildNewDirPath call advances the
// counter of the field its operation expands by one (wrapping as that does), whatever the name. So a
// worker can take up the list at any entry.
void AdvanceCounters(RunSettings& settings, NameOperation op, std::uint64_t n);
// The directory form used by the directory pass: the whole last component is the name, <dir> is that
// name, first occurrence only, case counts; a path without "/" comes back unchanged.
std::string BuildNewDirPath(const std::string& dirPath, RunSettings& settings, NameOperation op);

}  // namespace velloran
