#include "engine/run_outcome.h"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "engine/hash_slots.h"
#include "platform/codepage.h"
#include "platform/fs/fs.h"
#include "platform/fs/safe_path.h"

namespace velloran {

namespace {

Reason ReasonFromState(const EntryState& s) {
  if (s.linkRefused) return Reason::LinkRefused;
  switch (s.error) {
    case ENOENT:
    case ENOTDIR:
      return Reason::Vanished;
    case EACCES:
    case EPERM:
      return Reason::AccessDenied;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return Reason::InvalidName;
    default:
      return Reason::Other;
  }
}

// The effective user, taken from the disk view once per entry's plan (the checks below ask it
// several times).
thread_local uid_t t_euid = 0;
void TakeUser(DiskView& disk) { t_euid = disk.EffectiveUser(); }

bool IsRoot() { return t_euid == 0; }

// Write permission by the mode bits (root passes; the layer's read-only rule is asked apart).
bool MayWrite(const EntryState& s) {
  if (IsRoot()) return true;
  if (s.uid == t_euid) return s.mode & S_IWUSR;
  // Group membership is not worked out here: the group bit is taken as the other users' one.
  return s.mode & S_IWOTH;
}

bool Owns(const EntryState& s) { return IsRoot() || s.uid == t_euid; }

PartOutcome Will() { return {PartState::WillChange, Reason::None}; }
PartOutcome Fails(Reason r) { return {PartState::Failed, r}; }

// The checks of a rename; Will() when it should succeed.
PartOutcome PlanRename(const std::string& oldPath, const std::string& newPath, const EntryState& old, DiskView& disk) {
  if (!old.found) return Fails(ReasonFromState(old));
  const auto native = FsNameFromCodePage(newPath);
  if (!native) return Fails(Reason::InvalidName);
  const std::size_t slash = native->rfind('/');
  const std::size_t nameLen = slash == std::string::npos ? native->size() : native->size() - slash - 1;
  if (nameLen == 0 || nameLen > 255) return Fails(Reason::InvalidName);
  if (old.directory && FolderRenameRefused(disk.RealPathOf(oldPath))) return Fails(Reason::VolumeCannotStore);
  switch (disk.NameTaken(newPath, old)) {
    case DiskView::Taken::Free:
      return Will();
    case DiskView::Taken::Exact:
      return Fails(Reason::NameExists);
    case DiskView::Taken::CaseTwin:
      return Fails(Reason::CaseTwin);
    case DiskView::Taken::NoFolder:
      return Fails(Reason::NoTargetFolder);
  }
  return Will();
}

bool NeedsModeChange(std::uint32_t mask, const EntryState& s) {
  const bool readOnly = mask & FILE_ATTRIBUTE_READONLY;
  const bool hasWrite = s.mode & 0222;
  return readOnly == hasWrite;
}

PartOutcome PlanAttributes(std::uint32_t mask, const EntryState& s, bool dotName) {
  if (!s.found) return Fails(ReasonFromState(s));
  if (!s.regular && !s.directory) return Fails(Reason::AccessDenied);
  if (s.ntfs) return Owns(s) ? Will() : Fails(Reason::AccessDenied);
  if (!s.userXattrs) {
    // Without user xattrs only what the entry already reads as can be set on a file, and read-only
    // lives in mode bits these volumes do not keep; a directory takes nothing.
    const std::uint32_t plain = FILE_ATTRIBUTE_ARCHIVE | (dotName ? std::uint32_t{FILE_ATTRIBUTE_HIDDEN} : 0u);
    if (s.directory || (mask & ~std::uint32_t{FILE_ATTRIBUTE_READONLY}) != plain || (mask & FILE_ATTRIBUTE_READONLY))
      return Fails(Reason::VolumeCannotStore);
    return Will();
  }
  if (!s.directory && NeedsModeChange(mask, s) && !Owns(s)) return Fails(Reason::AccessDenied);
  if (!MayWrite(s) && !Owns(s)) return Fails(Reason::AccessDenied);
  return Will();
}

// The times the rules give, and whether the volume can keep them.
PartOutcome PlanTimes(const StampControls& c, const EntryState& s, bool readOnlyNow, bool directory,
                      EntryOutcome* out) {
  if (!s.found) return Fails(ReasonFromState(s));
  if (!s.regular && !s.directory) return Fails(Reason::AccessDenied);
  if (s.writeRefused) return Fails(Reason::AccessDenied);
  if (!directory && readOnlyNow) return Fails(Reason::ReadOnly);
  if (!directory && !MayWrite(s)) return Fails(Reason::AccessDenied);
  if (directory && !Owns(s)) return Fails(Reason::AccessDenied);
  FILETIME creation = s.creation, access = s.lastAccess, write = s.lastWrite;
  if (!ApplyStampRules(c, &creation, &access, &write)) return {PartState::Stays, Reason::None};
  out->creation = creation != s.creation ? creation : 0;
  out->lastAccess = access != s.lastAccess ? access : 0;
  out->lastWrite = write != s.lastWrite ? write : 0;
  const bool creationChanged = creation != s.creation;
  const bool othersChanged = access != s.lastAccess || write != s.lastWrite;
  if (creationChanged) {
    if (s.ntfs && !s.ntfsTimes.present) return Fails(Reason::VolumeCannotStore);  // the kernel's ntfs3
    if (!s.ntfs && !s.userXattrs && !othersChanged) return Fails(Reason::VolumeCannotStore);
  }
  return Will();
}

PartOutcome PlanPhoto(const std::string& path, const EntryState& s, bool readOnlyNow, std::size_t textSize,
                      DiskView& disk, PhotoPlan* photo) {
  if (!s.found) return Fails(ReasonFromState(s));
  if (!s.regular || s.writeRefused) return Fails(Reason::AccessDenied);
  if (readOnlyNow) return Fails(Reason::ReadOnly);
  if (!MayWrite(s)) return Fails(Reason::AccessDenied);
  *photo = disk.Photo(path, s, textSize);
  switch (photo->result) {
    case PhotoPlanResult::Writable:
      return Will();
    case PhotoPlanResult::NoPhotoDate:
      return Fails(Reason::NoPhotoDate);
    case PhotoPlanResult::LayoutRefused:
      return Fails(Reason::PhotoLayoutRefused);
    case PhotoPlanResult::Unreadable:
      return Fails(photo->error == EACCES ? Reason::AccessDenied : Reason::Other);
  }
  return Will();
}

bool DotName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.size() > (slash == std::string::npos ? 0 : slash + 1) && path[slash == std::string::npos ? 0 : slash + 1] == '.';
}

}  // namespace


bool EntryOutcome::AnyFailed() const {
  for (const PartOutcome* p : {&name, &attributes, &times, &photo})
    if (p->state == PartState::Failed || p->state == PartState::Skipped) return true;
  return false;
}

std::string ReasonText(Reason reason) {
  switch (reason) {
    case Reason::None: return {};
    case Reason::NameExists: return CpText("新名称已存在");
    case Reason::CaseTwin: return CpText("只差大小写的同名项已存在");
    case Reason::ReadOnly: return CpText("只读文件");
    case Reason::LinkRefused: return CpText("路径上的链接被安全规则拒绝");
    case Reason::NoPhotoDate: return CpText("没有照片日期");
    case Reason::PhotoLayoutRefused: return CpText("照片日期的位置不安全，未写入");
    case Reason::VolumeCannotStore: return CpText("此卷不能保存该属性或日期");
    case Reason::Vanished: return CpText("文件已不存在");
    case Reason::AccessDenied: return CpText("拒绝访问");
    case Reason::Stopped: return CpText("运行已停止");
    case Reason::InvalidName: return CpText("新名称无效");
    case Reason::NoTargetFolder: return CpText("目标文件夹不存在");
    case Reason::InUse: return CpText("文件被其他程序占用");
    case Reason::Other: return CpText("其他错误");
  }
  return {};
}

Reason ReasonFromError(std::uint32_t error, const std::string& path) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FolderListsExactName(path) ? Reason::NameExists : Reason::CaseTwin;
    case ERROR_ACCESS_DENIED: {
      if (LastResolveRefusedLink()) return Reason::LinkRefused;
      const int word = FileGetAttr(path);
      if (word >= 0 && (word & FILE_ATTRIBUTE_READONLY) && !(word & FILE_ATTRIBUTE_DIRECTORY)) return Reason::ReadOnly;
      return Reason::AccessDenied;
    }
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Reason::Vanished;
    case ERROR_NOT_SUPPORTED:
      return Reason::VolumeCannotStore;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return Reason::InvalidName;
    case ERROR_SHARING_VIOLATION:
      return Reason::InUse;
    default:
      return Reason::Other;
  }
}

namespace {

// What a file's or a folder's plan starts with: which steps the run will try. False when there is
// nothing more to plan (no view of the disk, or no step to try, which the view is told of).
bool BeginPlan(DiskView* view, std::uint32_t mask, bool stamps, bool photo, EntryPlan* plan) {
  EntryOutcome& out = plan->outcome;
  plan->tries = out.newPath != out.oldPath || mask || stamps || photo;
  plan->triesTimes = stamps;
  plan->triesPhoto = photo;
  out.attributeMask = mask;
  plan->old = EntryState();
  if (!view) return false;
  if (!plan->tries) {
    view->Planned(out, plan->old);
    return false;
  }
  return true;
}

}  // namespace

void PlanFile(const std::string& oldPath, RunSettings& settings, NameOperation op, const StampControls& c,
              DiskView* view, EntryPlan* plan, const std::string* newPath) {
  EntryOutcome& out = plan->outcome;
  out = EntryOutcome();
  plan->photo = PhotoPlan();
  out.oldPath = oldPath;
  if (newPath) {
    out.newPath = *newPath;
    AdvanceCounters(settings, op, 1);
  } else {
    out.newPath = BuildNewPath(oldPath, settings, op);
  }
  const std::uint32_t mask = static_cast<std::uint32_t>(AttributeMask(c));
  const bool stamps = ChangesStamps(c);
  const bool renames = out.newPath != oldPath;
  if (!BeginPlan(view, mask, stamps, c.chkExif, plan)) return;
  DiskView& disk = *view;
  // The run itself needs the raw xattrs only where a step may rewrite them (attributes, a creation
  // time); the preview needs the attribute word to foresee read-only refusals.
  const bool creation = StampRulesUseCreation(c);
  const bool deep = disk.Predicts() ? mask || stamps || c.chkExif : mask || creation;
  disk.Look(oldPath, deep ? kCaptureXattrs : kCaptureStat, &plan->old);
  const EntryState& s = plan->old;
  if (!disk.Predicts()) {
    if (c.chkExif && s.found && s.regular) {
      out.photoText = PhotoDateText(c);
      plan->photo = disk.Photo(oldPath, s, out.photoText.size());
      if (plan->photo.result == PhotoPlanResult::NoPhotoDate) out.photo = Fails(Reason::NoPhotoDate);
      if (plan->photo.result == PhotoPlanResult::LayoutRefused) out.photo = Fails(Reason::PhotoLayoutRefused);
    }
    return;
  }
  TakeUser(disk);
  if (renames) {
    out.name = PlanRename(oldPath, out.newPath, s, disk);
    if (out.name.state == PartState::Failed) {
      // A file whose rename fails is left alone.
      const PartOutcome skipped{PartState::Skipped, out.name.reason};
      if (mask) out.attributes = skipped;
      if (c.chkExif) out.photo = skipped;
      if (stamps) out.times = skipped;
      disk.Planned(out, s);
      return;
    }
  }
  bool readOnly = s.found && (s.word & FILE_ATTRIBUTE_READONLY);
  if (mask) {
    out.attributes = PlanAttributes(mask, s, DotName(out.newPath));
    if (out.attributes.state == PartState::WillChange) readOnly = mask & FILE_ATTRIBUTE_READONLY;
  }
  if (c.chkExif) {
    out.photoText = PhotoDateText(c);
    // Read where the entry stands now: a rename does not change its bytes.
    out.photo = PlanPhoto(oldPath, s, readOnly, out.photoText.size(), disk, &plan->photo);
  }
  if (stamps) out.times = PlanTimes(c, s, readOnly, false, &out);
  disk.Planned(out, s);
}

void PlanDirectory(const std::string& path, RunSettings& settings, NameOperation op, const StampControls& c,
                   DiskView* view, EntryPlan* plan, const std::string* newPath) {
  EntryOutcome& out = plan->outcome;
  out = EntryOutcome();
  plan->photo = PhotoPlan();
  out.directory = true;
  out.oldPath = path;
  if (newPath) {
    out.newPath = *newPath;
    AdvanceCounters(settings, op, 1);
  } else {
    out.newPath = BuildNewDirPath(path, settings, op);
  }
  const std::uint32_t mask = static_cast<std::uint32_t>(AttributeMask(c));
  const bool stamps = ChangesStamps(c);
  const bool renames = out.newPath != path;
  if (!BeginPlan(view, mask, stamps, false, plan)) return;
  DiskView& disk = *view;
  const bool creation = StampRulesUseCreation(c);
  disk.Look(path, (disk.Predicts() ? mask || stamps : mask || creation) ? kCaptureXattrs : kCaptureStat, &plan->old);
  const EntryState& s = plan->old;
  if (!disk.Predicts()) return;
  TakeUser(disk);
  if (renames) out.name = PlanRename(path, out.newPath, s, disk);
  // A failed rename leaves the directory at its old path, where the other steps still act.
  const std::string& at = out.name.state == PartState::WillChange ? out.newPath : path;
  if (mask) out.attributes = PlanAttributes(mask, s, DotName(at));
  if (stamps) out.times = PlanTimes(c, s, false, true, &out);
  disk.Planned(out, s);
}

namespace {

class RealDisk : public DiskView {
 public:
  explicit RealDisk(bool predicts = true) : m_predicts(predicts) {}
  bool Predicts() const override { return m_predicts; }
  bool Look(const std::string& path, unsigned what, EntryState* state) override {
    return CaptureEntryState(path, what, state);
  }
  Taken NameTaken(const std::string& path, const EntryState& source) override {
    EntryState target;
    if (!CaptureEntryState(path, kCaptureStat, &target)) {
      if (target.error == ENOENT) {
        // The name is free when its folder is there.
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return Taken::Free;
        EntryState folder;
        return CaptureEntryState(path.substr(0, slash + 1), kCaptureStat, &folder) && folder.directory
                   ? Taken::Free
                   : Taken::NoFolder;
      }
      return target.error == ENOTDIR ? Taken::NoFolder : Taken::Free;
    }
    // The same entry under another spelling: a case-only rename on a volume that ignores case.
    if (target.dev == source.dev && target.ino == source.ino) return Taken::Free;
    return FolderListsExactName(path) ? Taken::Exact : Taken::CaseTwin;
  }
  PhotoPlan Photo(const std::string& path, const EntryState& s, std::size_t textSize) override {
    return PlanPhotoDate(RealPathOf(path), s.dev, s.ino, s.size, textSize);
  }

 private:
  bool m_predicts;
};

std::uint64_t Hash(const std::string& s) { return std::hash<std::string>()(s); }

// The real disk seen through what earlier plans would have done. Paths are remembered by their
// hash; a path that an earlier rename freed reads as gone, one that it took reads as the entry
// renamed there (looked at under its real, old name), and attributes an earlier plan set are the
// entry's word from then on.
class PreviewDisk : public PreviewDiskView {
 public:
  void SetProbe(const Probe* probe) override { m_probe = probe; }
  void Absorb(PreviewDiskView& other) override {
    auto& o = static_cast<PreviewDisk&>(other);
    o.m_taken.ForEach([this](std::uint64_t h, std::string& real) { m_taken[h] = std::move(real); });
    o.m_gone.ForEach([this](std::uint64_t h, char) { m_gone[h] = 1; });
    o.m_goneFolders.ForEach([this](std::uint64_t h, char) { m_goneFolders[h] = 1; });
    o.m_words.ForEach([this](std::uint64_t h, std::uint32_t word) { m_words[h] = word; });
    o.m_taken.Clear();
    o.m_gone.Clear();
    o.m_goneFolders.Clear();
    o.m_words.Clear();
  }
  bool Predicts() const override { return true; }
  // Asked once per view: a preview's views live for a folder or a window of entries.
  uid_t EffectiveUser() override { return m_euid; }
  PhotoPlan Photo(const std::string& path, const EntryState& s, std::size_t textSize) override {
    return m_real.Photo(RealPathOf(path), s, textSize);
  }
  bool Look(const std::string& path, unsigned what, EntryState* state) override {
    const std::uint64_t h = Hash(path);
    if (const std::string* real = m_taken.Find(h)) {
      const bool ok = m_real.Look(*real, what, state);
      ApplyWord(h, state);
      return ok;
    }
    if (Gone(path, h)) {
      *state = EntryState();
      state->error = ENOENT;
      return false;
    }
    bool ok;
    if (m_probe && m_probe->oldPath == path && m_probe->what == what) {
      *state = m_probe->old;
      ok = state->found;
    } else {
      ok = m_real.Look(path, what, state);
    }
    ApplyWord(h, state);
    return ok;
  }
  std::string RealPathOf(const std::string& path) override {
    if (const std::string* real = m_taken.Find(Hash(path))) return *real;
    return path;
  }
  Taken NameTaken(const std::string& path, const EntryState& source) override {
    const std::uint64_t h = Hash(path);
    if (m_taken.Contains(h)) return Taken::Exact;
    if (Gone(path, h)) return Taken::Free;
    if (m_probe && m_probe->hasTaken && m_probe->newPath == path && m_probe->old.found &&
        m_probe->old.dev == source.dev && m_probe->old.ino == source.ino)
      return static_cast<Taken>(m_probe->taken);
    return m_real.NameTaken(path, source);
  }
  void Planned(const EntryOutcome& o, const EntryState& old) override {
    if (!old.found) return;
    std::string at = o.oldPath;
    if (o.name.state == PartState::WillChange) {
      const std::uint64_t from = Hash(o.oldPath), to = Hash(o.newPath);
      // The real name the entry has on disk now (it may itself have been renamed onto oldPath).
      std::string real = o.oldPath;
      if (std::string* taken = m_taken.Find(from)) {
        real = std::move(*taken);
        m_taken.Erase(from);
      }
      m_gone[from] = 1;
      if (o.directory) m_goneFolders[Hash(o.oldPath + "/")] = 1;
      m_gone.Erase(to);
      m_taken[to] = std::move(real);
      if (const std::uint32_t* w = m_words.Find(from)) {
        const std::uint32_t word = *w;
        m_words.Erase(from);
        m_words[to] = word;
      }
      at = o.newPath;
    }
    if (o.attributes.state == PartState::WillChange)
      m_words[Hash(at)] = o.attributeMask | (old.directory ? std::uint32_t{FILE_ATTRIBUTE_DIRECTORY} : 0u);
  }

 private:
  bool Gone(const std::string& path, std::uint64_t h) const {
    if (m_gone.Contains(h)) return true;
    if (m_goneFolders.Empty()) return false;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      if (m_goneFolders.Contains(Hash(path.substr(0, slash + 1)))) return true;
    return false;
  }
  void ApplyWord(std::uint64_t h, EntryState* state) const {
    if (!state->found) return;
    if (const std::uint32_t* word = m_words.Find(h)) state->word = *word;
  }
  RealDisk m_real;
  const Probe* m_probe = nullptr;
  uid_t m_euid = geteuid();
  HashSlots<std::string> m_taken;
  HashSlots<char> m_gone, m_goneFolders;
  HashSlots<std::uint32_t> m_words;
};

}  // namespace

std::unique_ptr<DiskView> MakeRealDisk(bool predicts) { return std::make_unique<RealDisk>(predicts); }
std::unique_ptr<PreviewDiskView> MakePreviewDisk() { return std::make_unique<PreviewDisk>(); }

namespace {

std::string FoldAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// A folder's names, with a flat table of their hashes and one of the hashes of their ASCII-folded
// spellings (each to the index of a name that has it). A hash that leads to another name (two names
// with one hash) answers "not known", and the disk is asked.
struct FolderNameCache::Listing {
  bool ok = false;
  std::vector<std::string> names;
  HashSlots<std::uint32_t> exact, folded;  // hash -> index + 1
  enum class Answer { Listed, CaseTwinListed, Absent, NotKnown };
  static std::uint64_t HashOf(std::string_view s) { return std::hash<std::string_view>()(s); }
  static Listing Of(const std::string& folder) {
    Listing l;
    l.ok = ListFolderNames(folder, &l.names);
    std::string fold;
    for (std::size_t i = 0; i < l.names.size(); ++i) {
      l.exact[HashOf(l.names[i])] = static_cast<std::uint32_t>(i + 1);
      fold = FoldAscii(l.names[i]);
      std::uint32_t& f = l.folded[HashOf(fold)];
      if (!f) f = static_cast<std::uint32_t>(i + 1);
    }
    return l;
  }
  Answer Find(const std::string& name) const {
    if (const std::uint32_t* i = exact.Find(HashOf(name)))
      return names[*i - 1] == name ? Answer::Listed : Answer::NotKnown;
    const std::string fold = FoldAscii(name);
    const std::uint32_t* i = folded.Find(HashOf(fold));
    if (!i) return Answer::Absent;
    return FoldAscii(names[*i - 1]) == fold ? Answer::CaseTwinListed : Answer::NotKnown;
  }
};

struct FolderNameCache::Slot {
  std::once_flag once;
  std::shared_ptr<const Listing> listing;
};

namespace {
std::atomic<std::uint64_t> g_generations{0};
}  // namespace

FolderNameCache::FolderNameCache() : m_generation(++g_generations) {}
FolderNameCache::~FolderNameCache() = default;

std::shared_ptr<const FolderNameCache::Listing> FolderNameCache::Get(const std::string& folder) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<Slot>& s = m_slots[folder];
    if (!s) s = std::make_shared<Slot>();
    slot = s;
  }
  // The first thread to ask lists the folder; the others wait for that listing.
  std::call_once(slot->once, [&] { slot->listing = std::make_shared<const Listing>(Listing::Of(folder)); });
  return slot->listing;
}

void FolderNameCache::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_slots.clear();
  m_generation = ++g_generations;
}

void RunProbe(Probe* probe, FolderNameCache* shared) {
  RealDisk real;
  real.Look(probe->oldPath, probe->what, &probe->old);
  probe->hasTaken = probe->newPath != probe->oldPath && probe->old.found;
  if (!probe->hasTaken) return;
  // The last folder this thread asked about, kept for the entries after it.
  struct Last {
    std::uint64_t generation = 0;
    std::string folder;
    std::shared_ptr<const FolderNameCache::Listing> listing;
  };
  thread_local Last last;
  const std::size_t slash = probe->newPath.rfind('/');
  const auto name = FsNameFromCodePage(slash == std::string::npos ? probe->newPath : probe->newPath.substr(slash + 1));
  if (slash != std::string::npos && name) {
    const std::string_view folder(probe->newPath.data(), slash + 1);
    const std::uint64_t generation = shared ? shared->Generation() : 0;
    if (!shared || !last.listing || last.generation != generation || last.folder != folder) {
      last.generation = generation;
      last.folder.assign(folder);
      last.listing = shared ? shared->Get(last.folder)
                            : std::make_shared<const FolderNameCache::Listing>(FolderNameCache::Listing::Of(last.folder));
    }
    const FolderNameCache::Listing& listing = *last.listing;
    if (listing.ok) {
      switch (listing.Find(*name)) {
        case FolderNameCache::Listing::Answer::Listed:
          probe->taken = static_cast<int>(DiskView::Taken::Exact);
          return;
        case FolderNameCache::Listing::Answer::Absent:
          // No spelling of it at all: free.
          probe->taken = static_cast<int>(DiskView::Taken::Free);
          return;
        case FolderNameCache::Listing::Answer::CaseTwinListed:  // for the volume to say
        case FolderNameCache::Listing::Answer::NotKnown:
          break;
      }
    }
  }
  probe->taken = static_cast<int>(real.NameTaken(probe->newPath, probe->old));
}

}  // namespace velloran
