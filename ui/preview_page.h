// The page "预览与撤销" of the main window: one table of entries, old name to new name, with what
// changes and why a part cannot. Opened, it shows the preview of a run with the controls as they are
// (planned on a worker thread, the rows filling in behind a virtual model while a line counts
// them); after a run (stopped ones too) it shows that run's report; its button undoes the last run
// and lists what could not be undone. The page only shows: the plan, the run and undo are the
// engine's.
#pragma once

#include <QAbstractTableModel>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/run_journal.h"
#include "engine/run_outcome.h"
#include "engine/run_preview.h"

class QLabel;
class QPushButton;
class QTableView;

namespace velloran::ui {

// Outcomes kept compactly (paths in pooled blocks) and appended from any thread; rows once added
// never move.
class OutcomeStore {
 public:
  struct Row {
    const char* oldPath = nullptr;
    const char* newPath = nullptr;  // null when the path stays
    std::uint32_t oldLen = 0, newLen = 0;
    PartOutcome name, attributes, times, photo;
    std::uint32_t mask = 0;
    FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
    std::string_view photoText;
    bool directory = false;
  };
  void Add(const EntryOutcome& o);
  void AddStopped(const std::string& path, bool directory);
  [[nodiscard]] std::size_t Count() const;
  [[nodiscard]] Row At(std::size_t i) const;
  [[nodiscard]] std::size_t Failures() const { return m_failures.load(); }
  [[nodiscard]] std::size_t Changes() const { return m_changes.load(); }

 private:
  const char* Keep(const std::string& s);
  mutable std::mutex m_mutex;
  std::deque<Row> m_rows;
  std::deque<std::unique_ptr<char[]>> m_blocks;
  std::size_t m_used = 0;
  std::atomic<std::size_t> m_count{0}, m_failures{0}, m_changes{0};
};

class OutcomeModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum class Mode { Preview, Report, Undo };
  explicit OutcomeModel(QObject* parent = nullptr);
  void Show(std::shared_ptr<OutcomeStore> store, Mode mode);
  void ShowUndo(const UndoReport& report);
  // Tells the view about rows appended since the last call.
  void Catch();
  [[nodiscard]] Mode GetMode() const { return m_mode; }
  [[nodiscard]] const std::shared_ptr<OutcomeStore>& Store() const { return m_store; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::shared_ptr<OutcomeStore> m_store;
  Mode m_mode = Mode::Preview;
  int m_shown = 0;
  std::vector<UndoProblem> m_problems;
};

class TPreviewPage final : public QWidget {
  Q_OBJECT
 public:
  explicit TPreviewPage(QWidget* parent = nullptr);
  ~TPreviewPage() override;

  // A preview of the given input (the controls and lists as a run would take them now).
  void OpenPreview(PreviewInput input);
  // A run starts: its outcomes go to the sink; entries a stop leaves are named by entryAt.
  OutcomeSink* BeginReport(std::function<std::string(bool directories, int index)> entryAt);
  void EndReport();
  [[nodiscard]] OutcomeSink* ReportSinkNow();
  [[nodiscard]] bool Reporting() const { return m_reporting; }
  // True once after a run ended: the page, opened then, shows that run's report, not a new preview.
  bool TakeUnseenReport() {
    const bool unseen = m_reportUnseen;
    m_reportUnseen = false;
    return unseen;
  }
  // The undo button's work, also callable by tests; the undo button is off while a run is on.
  void UndoClick();
  void SetRunActive(bool active);

  [[nodiscard]] QString HeaderText() const;
  [[nodiscard]] OutcomeModel& Model() { return *m_model; }
  [[nodiscard]] bool PreviewDone() const;

 private:
  class ReportSink;
  void Tick();
  void CancelWorker();

  QLabel* m_header;
  QPushButton* m_refresh;
  QPushButton* m_undo;
  QTableView* m_table;
  OutcomeModel* m_model;
  QTimer m_timer;
  struct Worker {
    std::atomic<bool> cancel{false}, done{false};
    std::size_t total = 0;
  };
  std::shared_ptr<Worker> m_worker;
  std::unique_ptr<ReportSink> m_sink;
  bool m_reporting = false;
  bool m_reportUnseen = false;
  std::size_t m_reportTotal = 0;
  std::string m_undoSummary;

 public:
  // Asks the window for a fresh preview (the refresh button).
  std::function<void()> onRefresh;
};

}  // namespace velloran::ui
