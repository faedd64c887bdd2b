// What a run will do and did to each entry, in one model: the new path, the attribute flags, the
// three times and the photo date, and for each part whether it will change, changed, stays, or the
// reason it cannot. PlanFile and PlanDirectory compute the plan of one entry from the run's
// settings and what a DiskView says about the disk; the run executes the same plan and fills in
// what happened, and the preview runs the plans alone over a DiskView that remembers what earlier
// entries would have done. So the preview is what the run does.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/file_stamps.h"
#include "engine/name_rules.h"
#include "photo/exif_plan.h"
#include "platform/datetime.h"
#include "platform/fs/entry_state.h"

namespace velloran {

enum class PartState : std::uint8_t {
  Stays,       // nothing to do for this part
  WillChange,  // the plan: the step will be made and should succeed
  Changed,     // the run made it
  Failed,      // planned to fail, or failed in the run (see the reason)
  Skipped,     // not tried: the file's rename failed first
};

enum class Reason : std::uint8_t {
  None,
  NameExists,         // another entry has the new name
  CaseTwin,           // an entry whose name differs only in letter case holds it on this volume
  ReadOnly,           // the file is (or the run has just made it) read-only
  LinkRefused,        // a link on the way that the safe-access rule does not follow
  NoPhotoDate,        // no photo date of the expected form in the file
  PhotoLayoutRefused, // a photo date was found but writing it there would damage the file
  VolumeCannotStore,  // the volume cannot keep this attribute or time
  Vanished,           // the entry is no longer there
  AccessDenied,       // no permission, or not a kind of entry the step works on
  Stopped,            // the run was stopped before this entry
  InvalidName,        // the new name cannot be a file name here
  NoTargetFolder,     // the new path's folder does not exist
  InUse,              // another program holds the file
  Other,
};

struct PartOutcome {
  PartState state = PartState::Stays;
  Reason reason = Reason::None;
  bool operator==(const PartOutcome&) const = default;
};

struct EntryOutcome {
  std::string oldPath, newPath;
  bool directory = false;
  PartOutcome name, attributes, times, photo;
  std::uint32_t attributeMask = 0;                     // the mask set, 0 when no box was checked
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;  // the planned stamps, 0 for one kept
  std::string photoText;                               // the photo date text, empty when not set
  // True when a part failed (or was skipped because the rename failed).
  [[nodiscard]] bool AnyFailed() const;
};

// Chinese text (code page) for a reason and for a part's state.
std::string ReasonText(Reason reason);

// What the plan needs to know about the disk.
class DiskView {
 public:
  virtual ~DiskView() = default;
  // The entry as it stands (what = kCaptureStat or kCaptureXattrs of entry_state.h).
  virtual bool Look(const std::string& path, unsigned what, EntryState* state) = 0;
  enum class Taken { Free, Exact, CaseTwin, NoFolder };
  // Whether a rename to path would find it taken; `source` is the entry being renamed (a name that
  // leads to the source itself is a case-only rename, which is free).
  virtual Taken NameTaken(const std::string& path, const EntryState& source) = 0;
  // Where the entry named path really is on disk (the preview has not renamed anything).
  virtual std::string RealPathOf(const std::string& path) { return path; }
  virtual PhotoPlan Photo(const std::string& path, const EntryState& state, std::size_t textSize) = 0;
  // Told the plan of each entry, in order (the preview remembers its effects; the run needs not).
  // False for the run's own view: the run learns each step's outcome by making it, so its plan only
  // captures what the journal keeps, and skips the checks that predict.
  virtual bool Predicts() const { return true; }
  // The user the plans' permission checks are made for.
  virtual uid_t EffectiveUser() { return geteuid(); }
  virtual void Planned(const EntryOutcome& outcome, const EntryState& old) {
    (void)outcome;
    (void)old;
  }
};

// The disk as it is; `predicts` false for the run itself (see Predicts).
std::unique_ptr<DiskView> MakeRealDisk(bool predicts = true);
// What workers looked up ahead for one entry of the preview: the entry at its old path and whether
// its new path is taken, as the disk stands (earlier entries' plans are applied on top by the view).
struct Probe {
  std::string oldPath, newPath;
  unsigned what = kCaptureStat;
  EntryState old;
  bool hasTaken = false;
  int taken = 0;  // DiskView::Taken
};
// The names of the folders new paths go to, listed once for all the threads that look them up
// (whether a new name is free is then a look in memory). Safe on any thread.
class FolderNameCache {
 public:
  FolderNameCache();
  ~FolderNameCache();
  FolderNameCache(const FolderNameCache&) = delete;
  FolderNameCache& operator=(const FolderNameCache&) = delete;
  struct Listing;
  std::shared_ptr<const Listing> Get(const std::string& folder);
  // Forgets every listing (a thread's kept one too).
  void Clear();
  // Differs between caches and after every Clear.
  [[nodiscard]] std::uint64_t Generation() const { return m_generation.load(); }

 private:
  struct Slot;
  std::atomic<std::uint64_t> m_generation;
  std::mutex m_mutex;
  std::unordered_map<std::string, std::shared_ptr<Slot>> m_slots;
};
// Looks up a probe's entry and new name on the real disk (safe on any thread); folders are listed
// through `names` when given, else through the thread's own last listing.
void RunProbe(Probe* probe, FolderNameCache* names = nullptr);

// The disk as it would be after the entries planned so far: names given and freed by earlier
// renames, attributes earlier entries set. SetProbe hands it what was looked up ahead for the
// entry about to be planned (null: look now).
class PreviewDiskView : public DiskView {
 public:
  virtual void SetProbe(const Probe* probe) = 0;
  // Takes over what another view remembers (views that saw entries of different folders).
  virtual void Absorb(PreviewDiskView& other) = 0;
};
std::unique_ptr<PreviewDiskView> MakePreviewDisk();

// The plan of one entry, with the old state captured (the journal keeps it) and the photo target.
struct EntryPlan {
  EntryOutcome outcome;
  EntryState old;
  PhotoPlan photo;
  bool tries = false;  // the run will try at least one step on this entry
  bool triesTimes = false, triesPhoto = false;  // the time step, the photo date (whatever the plan says)
};

// Files: the rename, then (unless it fails) attributes, photo date and times on the new path.
// Advances the counters of `settings` exactly as BuildNewPath does. Without a disk view (a run that
// neither journals nor reports) only the new path and the steps to try are planned. newPath: the
// new path when it was worked out already from the same settings.
void PlanFile(const std::string& oldPath, RunSettings& settings, NameOperation op, const StampControls& controls,
              DiskView* disk, EntryPlan* plan, const std::string* newPath = nullptr);
// Directories: the rename; attributes and times on whichever path the directory then has.
void PlanDirectory(const std::string& path, RunSettings& settings, NameOperation op, const StampControls& controls,
                   DiskView* disk, EntryPlan* plan, const std::string* newPath = nullptr);

// Where the run reports each entry's outcome (the window's report table; null when nobody asks).
class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  virtual void Add(const EntryOutcome& outcome) = 0;
  // Entries [from, to) of the file list (or of the directory list) that a stop left untouched.
  virtual void NotReached(bool directories, int from, int to) = 0;
};

// The reason for a failed step from the layer's error code, looked at right after the failure (for
// access denied the link rule and the read-only flag of path are asked).
Reason ReasonFromError(std::uint32_t error, const std::string& path);

}  // namespace velloran
