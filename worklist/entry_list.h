// The work list: an ordered list of code-page path entries, each with a selected mark. The window's
// list boxes implement this interface; PlainEntryList is the plain one for tests and benchmarks.
// Entries keep their text exactly as given; duplicates are allowed; nothing reorders them.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velloran {

class EntryList {
 public:
  virtual ~EntryList() = default;
  virtual int Count() const = 0;
  // The entry's text; throws std::out_of_range past the end (a run relies on it to end).
  virtual std::string At(int index) const = 0;
  virtual bool Selected(int index) const = 0;
  virtual void SetSelected(int index, bool selected) = 0;
  // Adds the text at the end, not selected.
  virtual void Append(const std::string& text) = 0;
  // Removes the entry; the ones behind it move up by one.
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;
};

class PlainEntryList final : public EntryList {
 public:
  int Count() const override { return static_cast<int>(m_entries.size()); }
  std::string At(int index) const override { return Checked(index).first; }
  bool Selected(int index) const override { return Checked(index).second; }
  void SetSelected(int index, bool selected) override {
    Check(index);
    m_entries[static_cast<std::size_t>(index)].second = selected;
  }
  void Append(const std::string& text) override { m_entries.emplace_back(text, false); }
  void Delete(int index) override {
    Check(index);
    m_entries.erase(m_entries.begin() + index);
  }
  void Clear() override { m_entries.clear(); }
  void Reserve(std::size_t n) { m_entries.reserve(n); }

 private:
  void Check(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_entries.size())
      throw std::out_of_range("list index out of bounds (" + std::to_string(index) + ")");
  }
  const std::pair<std::string, bool>& Checked(int index) const {
    Check(index);
    return m_entries[static_cast<std::size_t>(index)];
  }
  std::vector<std::pair<std::string, bool>> m_entries;
};

// The list operations that act on the selection of one list.
void SelectAll(EntryList& list);
void SelectNone(EntryList& list);
void InvertSelection(EntryList& list);
// Removes every selected entry; returns false (and changes nothing) when none is selected.
bool RemoveSelected(EntryList& list);

}  // namespace velloran
