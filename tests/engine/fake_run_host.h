// A RunHost made of plain fields, for running the batch headless in tests and benchmarks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/batch_run.h"

namespace velloran::test {

class FakeRunHost : public RunHost {
 public:
  std::string folder = "/tmp";
  PlainEntryList files, dirs;
  NameFieldTexts fields{"", "", "", "", "", "", ".jpg", ""};
  NameOperation op = NameOperation::None;
  StampControls stamps;
  bool dirPass = false;
  bool stop = false;
  int changeCount = -1;  // the label's text as a number; -1 = never written by the run
  int dirChangeCount = -1;
  std::vector<std::string> messages;
  std::vector<bool> runningStates;
  // Called whenever the run reads the live controls of a file (once per treated file).
  std::function<void(FakeRunHost&)> onItem;

  std::string FolderText() override { return folder; }
  EntryList& Files() override { return files; }
  EntryList& Dirs() override { return dirs; }
  NameFieldTexts NameFields() override { return fields; }
  NameOperation CheckedOperation() override {
    if (onItem) onItem(*this);
    return op;
  }
  StampControls StampSettings() override { return stamps; }
  bool DirPassChecked() override { return dirPass; }
  bool StopRun() override { return stop; }
  void SetStopRun(bool value) override { stop = value; }
  void ShowChangeCount(int count) override { changeCount = count; }
  void ShowDirChangeCount(int count) override { dirChangeCount = count; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void SetRunning(bool running) override { runningStates.push_back(running); }
};

}  // namespace velloran::test
