// TForm1, the program's one window: the work page (search, work list, change settings, run buttons
// and counters) and the about page. It states intent only: the search, the run, export and deletion,
// the context-menu setting and the hidden-view repair are core functions that reach the window
// through the host interfaces it implements here. Long operations pump the event loop per item.
#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "engine/batch_run.h"
#include "shell/hidden_view_repair.h"
#include "ui/neowin/neo_form.h"
#include "worklist/file_search.h"
#include "worklist/export_delete.h"


namespace Ui {
class TForm1;
}

namespace velloran::ui {

class TCounterLabel;
class TListBox;
class TPreviewPage;

// The path a start was given on its command line: kind 0 for a file, 1 for a directory.
struct CommandLineEntry {
  unsigned kind = 0;
  std::string path;
};

// The interface is Chinese whatever the system locale: the Chinese locale (short dates such as
// 2026/12/20), a Song-style CJK font at 12 pixels and Qt's own Chinese texts (file dialogs, edit
// menus, standard buttons). Runs before any window is made, once the application exists.
void ApplyChineseInterface();
// Installs Qt's Chinese translation (qtbase_zh_CN) once per application; false when it cannot be
// loaded (Qt's texts then stay English).
bool LoadQtChineseTranslation();

class TForm1 : public TNeoForm,
               private RunHost,
               private ListCommandHost,
               private RepairHost,
               private SearchHost {
  Q_OBJECT

 public:
  explicit TForm1(std::optional<CommandLineEntry> entry = std::nullopt, QWidget* parent = nullptr);
  ~TForm1() override;

  // A hand-off from a second start: kind 1 appends to lstDirs, any other kind to lstFiles; the text
  // ends at its first zero byte. Both counters are set; nothing else changes.
  void OnCopyData(unsigned kind, const std::string& text);
  // Restores the window when minimised, raises and activates it, and a box open over it too. The
  // activation token a second start was given (Wayland's, or the X11 startup id) lets compositors
  // with focus-stealing prevention raise it; empty when there was none.
  void BringToFront(const std::string& activationToken = {});

  // Command handlers, as the controls call them.
  void btnGoClick();
  void btnStopClick();
  void cbSearchClick();
  void btnStopSearchClick();
  void btnOpenClick();
  void btnAddClick();
  void btnDelClick();
  void btnSelAllClick();
  void btnDeSelAllClick();
  void btnInverseClick();
  void lstFilesClick();
  void lstDirsClick();
  void pgc1Change(int index);
  void btnExpClick();
  void cbDelClick();
  void cbAllDelClick();
  void btnRestoreClick();
  void chkRightClick(bool checked);
  void edFileTypeChange(const QString& text);
  void ckFileSizeClick();
  void ckFileDateClick();
  void rbRepClick();
  void rbDelClick();
  void rbInsClick();
  void ckModifyClick();
  void ckCreateClick();
  void ckAccessClick();
  void chkExifClick();
  void chkTimeClick();
  void Label11Click();
  void img1Click();
  void lbl1Click();

  [[nodiscard]] bool Running() const { return m_running; }
  // The page "预览与撤销": the preview (opened with the controls as they are now), the last run's
  // report and the undo of the last run.
  [[nodiscard]] TPreviewPage& PreviewPage() { return *m_preview; }
  void OpenPreview();
  [[nodiscard]] bool Searching() const { return m_searching; }

  bool stopRun = false;
  bool stopSearch = false;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate(const std::optional<CommandLineEntry>& entry);
  void ConnectControls();
  void PaintPictures();
  void ShowListCounts();
  void UpdateCommandStates();
  void CloseIfPending();
  void SetCounter(TCounterLabel* label, int count);
  void ShowPendingCounters();
  void LoadStamps(TListBox& list, bool directory);
  TListBox& CurrentList();
  // Runs a core command; an error it raises goes to the application's exception display, like any
  // exception leaving an event handler.
  template <typename Fn>
  void Guarded(Fn&& fn);

  // RunHost, ListCommandHost, RepairHost, SearchHost (methods of the same name serve them all)
  std::string FolderText() override;
  EntryList& Files() override;
  EntryList& Dirs() override;
  NameFieldTexts NameFields() override;
  NameOperation CheckedOperation() override;
  StampControls StampSettings() override;
  bool DirPassChecked() override;
  bool StopRun() override { return stopRun; }
  void SetStopRun(bool value) override { stopRun = value; }
  void ShowChangeCount(int count) override;
  void ShowDirChangeCount(int count) override;
  void ShowMessage(const std::string& text) override;
  void SetRunning(bool running) override;
  OutcomeSink* Outcomes() override;
  void AddPreviewPage();
  bool AskYesNo(const std::string& text) override;
  void ShowInformation(const std::string& text) override;
  std::optional<std::string> AskSavePath() override;
  void ShowFileCount(int count) override;
  void ShowDeleteCount(int count) override;
  std::string FileTypeText() override;
  bool SubfoldersChecked() override;
  bool SizeFilterChecked() override;
  bool DateFilterChecked() override;
  FolderSettings ReadFolderSettings() override;
  bool StopSearch() override { return stopSearch; }
  void SetStopSearch(bool value) override { stopSearch = value; }
  void ShowDirCount(int count) override;
  int ListWidth(SearchList list) override;
  int TextWidth(SearchList list, const std::string& text) override;
  void SetHorizontalExtent(SearchList list, int pixels) override;
  void SetSearching(bool searching) override;

  std::unique_ptr<Ui::TForm1> m_ui;
  QWidget* m_content = nullptr;
  TPreviewPage* m_preview = nullptr;
  bool m_running = false;
  bool m_searching = false;
  bool m_closePending = false;
  QElapsedTimer m_sincePump;
  struct PendingCount {
    TCounterLabel* label = nullptr;
    int count = 0;
  };
  // The counter labels (five) written at the next pump; unused slots at the end.
  std::array<PendingCount, 5> m_pendingCounts{};
};

}  // namespace velloran::ui
