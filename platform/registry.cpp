#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <unordered_set>

#include "platform/codepage.h"
#include "platform/user_dirs.h"

namespace velloran {

// An open key: its row in the store and the rights it was opened with.
struct HKEY__ {
  std::int64_t id;
  REGSAM access;
};

namespace {

// "VLRG" in the database header: a store of ours, told apart from any other SQLite file.
constexpr int kApplicationId = 0x564C5247;
constexpr int kBusyTimeoutMs = 10000;
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | REG_DELETE |
                                0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name BLOB NOT NULL,
  folded BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, folded);
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name BLOB NOT NULL,
  folded BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, folded)) WITHOUT ROWID;
)sql";

// Row ids of the hive roots. AUTOINCREMENT keeps ids of deleted keys from being reused, so a
// handle to a deleted key can never reach a newer one.
constexpr std::int64_t kClassesRoot = 1, kCurrentUser = 2, kLocalMachine = 3;

// A failed SQLite call inside an operation; mapped to a Windows code once, in Run().
struct SqlError {
  int rc;
};

// Key and value names compare with ASCII letters folded, on character boundaries only: a trail
// byte of a two-byte character is never a letter.
std::string FoldName(const std::string& name) {
  std::string out = name;
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t len = CharLength(out, i);
    if (len == 1 && out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    i += len;
  }
  return out;
}

std::optional<std::int64_t> RootId(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return kClassesRoot;
  if (key == HKEY_CURRENT_USER) return kCurrentUser;
  if (key == HKEY_LOCAL_MACHINE) return kLocalMachine;
  return std::nullopt;
}

// Splits a subkey path at "\". A trailing "\" is tolerated; a leading one, an empty name between
// two separators or an over-long name is refused.
bool SplitPath(const char* subKey, std::vector<std::string>* parts) {
  parts->clear();
  if (!subKey || !*subKey) return true;
  const std::string path = subKey;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end == start || end - start > kMaxKeyName) return false;
    parts->push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool CreateFolders(const std::string& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first free name among path.corrupt, path.corrupt.1, ...
std::string CorruptName(const std::string& path) {
  for (int i = 0;; ++i) {
    std::string candidate = path + ".corrupt" + (i ? "." + std::to_string(i) : std::string());
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

enum class FileCheck { Missing, Ours, Refused };

// Looks at one of the store's files without following a link: Ours for a regular file of ours, made
// private through its own descriptor when others could read it; Missing when there is none; Refused
// for a link, another kind of entry or a file of another user, which is never used nor changed.
FileCheck CheckStoreFile(const std::string& path, struct stat* st) {
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? FileCheck::Missing : FileCheck::Refused;
  FileCheck result = FileCheck::Refused;
  if (fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid()) {
    result = FileCheck::Ours;
    // A descriptor opened for its path alone has no fchmod; its /proc name reaches the same inode.
    if ((st->st_mode & 077) && chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), st->st_mode & 0700) != 0)
      result = FileCheck::Refused;
  }
  close(fd);
  return result;
}

// The process-wide connection. It is opened on first use and again after a fork (a connection
// must never be used by two processes). All access is serialised by the mutex.
class Store {
 public:
  std::mutex mutex;

  // False when there is no usable store (it could not be created or read); calls then see empty
  // hives without write rights.
  bool Ensure() {
    if (m_db && m_pid == getpid()) return true;
    if (m_db) {
      // Inherited from the parent process: abandon it without closing, which would disturb the
      // parent's locks.
      m_db = nullptr;
      m_statements.clear();
    }
    m_pid = getpid();
    for (int attempt = 0; attempt < 2; ++attempt) {
      switch (Open()) {
        case OpenResult::Ok: return true;
        case OpenResult::Unavailable: return false;
        case OpenResult::Corrupt:
          if (!MoveAside()) return false;
          break;
      }
    }
    return false;
  }

  void Close() {
    for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
    m_statements.clear();
    if (m_db && m_pid == getpid()) sqlite3_close_v2(m_db);
    m_db = nullptr;
  }

  [[nodiscard]] bool ReadOnly() const { return m_readOnly; }
  sqlite3* Db() const { return m_db; }

  // A cached prepared statement, reset and with cleared bindings.
  sqlite3_stmt* Prepare(const char* sql) {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
      sqlite3_stmt* stmt = nullptr;
      const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK) throw SqlError{rc};
      it = m_statements.emplace(sql, stmt).first;
    }
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }

  void Exec(const char* sql) {
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqlError{rc};
  }

 private:
  enum class OpenResult { Ok, Unavailable, Corrupt };

  OpenResult Open() {
    m_path = RegistryPath();
    const std::string dir = m_path.substr(0, m_path.rfind('/'));
    m_readOnly = false;
    struct stat st {};
    const FileCheck store = CheckStoreFile(m_path, &st);
    // The write-ahead log and its index must be ours too: SQLite would write through them.
    for (const char* suffix : {"-wal", "-shm"}) {
      struct stat side {};
      if (store == FileCheck::Refused || CheckStoreFile(m_path + suffix, &side) == FileCheck::Refused)
        return OpenResult::Unavailable;
    }
    const bool exists = store == FileCheck::Ours;
    // Mode bits decide, not access(2): root may write anything, yet a store made read-only must
    // still behave as one without write rights.
    if (exists && !(st.st_mode & S_IWUSR)) m_readOnly = true;
    struct stat dirSt;
    if (stat(dir.c_str(), &dirSt) == 0 && !(dirSt.st_mode & S_IWUSR)) m_readOnly = true;
    if (!exists) {
      if (m_readOnly || !CreateFolders(dir)) return OpenResult::Unavailable;
      // Private from its first moment; a link planted meanwhile makes the open fail.
      const int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return OpenResult::Unavailable;
      const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
      close(fd);
      if (!ours) return OpenResult::Unavailable;
    }
    // SQLite opens the store and its side files without following links as well.
    const int flags = (m_readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(FileUri(dir).c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(m_db);
      m_db = nullptr;
      return OpenResult::Unavailable;
    }
    if (lstat(m_path.c_str(), &st) == 0) m_identity = {st.st_dev, st.st_ino};
    if (sqlite3_db_readonly(m_db, "main") == 1) m_readOnly = true;
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 0);
    try {
      const OpenResult checked = Check();
      if (checked != OpenResult::Ok) {
        Close();
        return checked;
      }
      Exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
    } catch (const SqlError& e) {
      Close();
      if (e.rc == SQLITE_CORRUPT || e.rc == SQLITE_NOTADB)
        return m_readOnly ? OpenResult::Unavailable : OpenResult::Corrupt;
      return OpenResult::Unavailable;
    }
    return OpenResult::Ok;
  }

  // A WAL store can only be read where its shared-memory file exists or can be made. In a folder
  // we may not write, with no log left behind, nobody can be writing it: it is read as immutable.
  std::string FileUri(const std::string& dir) const {
    // An absolute path gets an empty authority: "file:" followed by "//" would read the first
    // folder of a path such as "//.local/share/..." (HOME=/) as a host name.
    std::string uri = m_path.starts_with('/') ? "file://" : "file:";
    for (char c : m_path) {
      if (c == '%' || c == '?' || c == '#') {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        uri += hex;
      } else {
        uri += c;
      }
    }
    struct stat st;
    if (m_readOnly && access(dir.c_str(), W_OK) != 0 && stat((m_path + "-wal").c_str(), &st) != 0 &&
        stat((m_path + "-shm").c_str(), &st) != 0)
      uri += "?immutable=1";
    return uri;
  }

  // Tells our store from a damaged or foreign file, and lays out a new one.
  OpenResult Check() {
    // Nothing is written before the file is known to be ours: a foreign or damaged file is moved
    // aside exactly as it was found.
    if (QueryText("PRAGMA quick_check") != "ok") return m_readOnly ? OpenResult::Unavailable : OpenResult::Corrupt;
    if (ApplicationId() == kApplicationId) {
      UseWal();
      return OpenResult::Ok;
    }
    if (QueryInt("SELECT count(*) FROM sqlite_master") != 0) {
      // Another process may have laid the store out between the two reads (schema and id come in
      // one transaction): a store that has its tables now has our id too, or is not ours.
      if (ApplicationId() == kApplicationId) {
        UseWal();
        return OpenResult::Ok;
      }
      return m_readOnly ? OpenResult::Unavailable : OpenResult::Corrupt;
    }
    if (m_readOnly) return OpenResult::Unavailable;
    Exec("BEGIN IMMEDIATE");
    try {
      // Another process may have laid it out meanwhile.
      if (ApplicationId() != kApplicationId) {
        Exec(kSchema);
        // Names are blobs: a text value would never equal the blobs the lookups bind.
        Exec(
            "INSERT INTO keys(id, parent, name, folded) VALUES"
            " (1, NULL, X'', X''), (2, NULL, X'', X''), (3, NULL, X'', X''),"
            " (4, 1, CAST('*' AS BLOB), CAST('*' AS BLOB)),"
            " (5, 4, CAST('shell' AS BLOB), CAST('shell' AS BLOB)),"
            " (6, 1, CAST('Folder' AS BLOB), CAST('folder' AS BLOB)),"
            " (7, 6, CAST('shell' AS BLOB), CAST('shell' AS BLOB)),"
            " (8, 3, CAST('SOFTWARE' AS BLOB), CAST('software' AS BLOB)),"
            " (9, 2, CAST('Software' AS BLOB), CAST('software' AS BLOB));");
        Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
      }
      Exec("COMMIT");
    } catch (...) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    UseWal();
    return OpenResult::Ok;
  }

  // WAL lets readers and a writer of another process work at once. The mode is kept in the file;
  // a peer that holds it busy has set it already.
  void UseWal() {
    if (!m_readOnly) sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }

  int ApplicationId() { return static_cast<int>(QueryInt("PRAGMA application_id")); }

  std::int64_t QueryInt(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw SqlError{rc};
    rc = sqlite3_step(stmt);
    const std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw SqlError{rc};
    return v;
  }

  std::string QueryText(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw SqlError{rc};
    rc = sqlite3_step(stmt);
    std::string v;
    if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0))
      v = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw SqlError{rc};
    return v;
  }

  // The damaged file and its write-ahead log are kept for inspection under new names; the log must
  // not be replayed into the new store.
  bool MoveAside() {
    // Another process may have moved the damaged file aside and started a new store meanwhile;
    // that one is left alone.
    struct stat now;
    if (lstat(m_path.c_str(), &now) != 0 || std::pair{now.st_dev, now.st_ino} != m_identity) return true;
    const std::string target = CorruptName(m_path);
    if (rename(m_path.c_str(), target.c_str()) != 0) return false;
    const std::string wal = m_path + "-wal";
    struct stat st;
    if (lstat(wal.c_str(), &st) == 0 && rename(wal.c_str(), (target + "-wal").c_str()) != 0) unlink(wal.c_str());
    unlink((m_path + "-shm").c_str());
    return true;
  }

  sqlite3* m_db = nullptr;
  pid_t m_pid = 0;
  bool m_readOnly = false;
  std::string m_path;
  std::pair<dev_t, ino_t> m_identity{};  // of the file last opened
  std::map<std::string, sqlite3_stmt*> m_statements;
};

Store& TheStore() {
  static Store* store = new Store;  // never destroyed: handles may be closed during exit
  return *store;
}

std::unordered_set<HKEY__*>& LiveHandles() {
  static auto* handles = new std::unordered_set<HKEY__*>;
  return *handles;
}

LONG MapSqlError(int rc) {
  switch (rc) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_BADDB;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// A resolved handle: the key's row and the rights it was opened with.
struct KeyRef {
  std::int64_t id = 0;
  REGSAM access = 0;
};

// The operation context: one transaction on the store, within the store's lock.
class Txn {
 public:
  explicit Txn(Store& store) : m_store(store) {}

  sqlite3_stmt* Prepare(const char* sql) { return m_store.Prepare(sql); }

  static void BindText(sqlite3_stmt* stmt, int index, const std::string& s) {
    // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
    const int rc = sqlite3_bind_blob(stmt, index, s.empty() ? "" : s.data(), static_cast<int>(s.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw SqlError{rc};
  }

  static bool Step(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError{rc};
  }

  static std::string Column(sqlite3_stmt* stmt, int col) {
    const void* p = sqlite3_column_blob(stmt, col);
    const int n = sqlite3_column_bytes(stmt, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }

  bool KeyExists(std::int64_t id) {
    sqlite3_stmt* s = Prepare("SELECT 1 FROM keys WHERE id=?");
    sqlite3_bind_int64(s, 1, id);
    const bool found = Step(s);
    sqlite3_reset(s);
    return found;
  }

  std::optional<std::int64_t> Child(std::int64_t parent, const std::string& name) {
    sqlite3_stmt* s = Prepare("SELECT id FROM keys WHERE parent=? AND folded=?");
    sqlite3_bind_int64(s, 1, parent);
    BindText(s, 2, FoldName(name));
    std::optional<std::int64_t> id;
    if (Step(s)) id = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return id;
  }

  // The key reached from `id` by the names in `parts`; nullopt when one of them is missing.
  std::optional<std::int64_t> Descend(std::int64_t id, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
      const auto child = Child(id, part);
      if (!child) return std::nullopt;
      id = *child;
    }
    return id;
  }

  std::int64_t AddChild(std::int64_t parent, const std::string& name) {
    sqlite3_stmt* s = Prepare("INSERT INTO keys(parent, name, folded) VALUES(?, ?, ?)");
    sqlite3_bind_int64(s, 1, parent);
    BindText(s, 2, name);
    BindText(s, 3, FoldName(name));
    Step(s);
    sqlite3_reset(s);
    return sqlite3_last_insert_rowid(m_store.Db());
  }

  // Resolves a handle; roots carry every right.
  LONG Resolve(HKEY key, KeyRef* ref) {
    if (auto root = RootId(key)) {
      *ref = KeyRef{*root, KEY_ALL_ACCESS};
      return ERROR_SUCCESS;
    }
    if (!key || !LiveHandles().count(key)) return ERROR_INVALID_HANDLE;
    *ref = KeyRef{key->id, key->access};
    if (!KeyExists(key->id)) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
  }

 private:
  Store& m_store;
};

// Runs one operation as one transaction. Writers take the write lock at the start (BEGIN
// IMMEDIATE), so two processes wait for each other through the busy timeout instead of failing
// on a lock upgrade.
template <class Body>
LONG Run(bool write, Body&& body) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  if (!store.Ensure()) return write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  if (write && store.ReadOnly()) write = false;  // the body refuses write rights itself
  bool open = false;
  try {
    store.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    open = true;
    Txn txn(store);
    const LONG result = body(txn, store.ReadOnly());
    store.Exec(result == ERROR_SUCCESS && write ? "COMMIT" : "ROLLBACK");
    return result;
  } catch (const SqlError& e) {
    if (open) sqlite3_exec(store.Db(), "ROLLBACK", nullptr, nullptr, nullptr);
    // A damaged store is checked (and moved aside) when the connection is opened again.
    if (e.rc == SQLITE_CORRUPT || e.rc == SQLITE_NOTADB) store.Close();
    return MapSqlError(e.rc);
  } catch (const std::bad_alloc&) {
    if (open) sqlite3_exec(store.Db(), "ROLLBACK", nullptr, nullptr, nullptr);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG NewHandle(std::int64_t id, REGSAM access, HKEY* result) {
  HKEY h = new (std::nothrow) HKEY__{id, access};
  if (!h) return ERROR_NOT_ENOUGH_MEMORY;
  LiveHandles().insert(h);
  *result = h;
  return ERROR_SUCCESS;
}

LONG CheckValueName(const char* name) {
  if (name && std::strlen(name) > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *size characters (zero included); on return *size is
// the length without the zero.
LONG CopyName(const std::string& name, char* out, DWORD* size) {
  if (!out || !size) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LONG CopyData(const std::string& data, BYTE* out, DWORD* size) {
  if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(data.size());
  if (out && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (out && needed) std::memcpy(out, data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

std::string RegistryPath() { return DataHome() + "/velloran/registry.sqlite3"; }

void CloseRegistry() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.Close();
}

LONG RegOpenKeyExA(HKEY hKey, const char* subKey, DWORD, REGSAM samDesired, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> parts;
  if (!SplitPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
  if (parts.empty() && RootId(hKey)) {
    *result = hKey;
    return ERROR_SUCCESS;
  }
  return Run(false, [&](Txn& txn, bool readOnly) -> LONG {
    KeyRef base;
    if (const LONG rc = txn.Resolve(hKey, &base)) return rc;
    const auto found = txn.Descend(base.id, parts);
    if (!found) return ERROR_FILE_NOT_FOUND;
    const std::int64_t id = *found;
    if (readOnly && (samDesired & kWriteRights)) return ERROR_ACCESS_DENIED;
    return NewHandle(id, samDesired, result);
  });
}

LONG RegCreateKeyExA(HKEY hKey, const char* subKey, DWORD, char*, DWORD, REGSAM samDesired, const void*,
                     HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> parts;
  if (!SplitPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
  return Run(true, [&](Txn& txn, bool readOnly) -> LONG {
    KeyRef base;
    if (const LONG rc = txn.Resolve(hKey, &base)) return rc;
    std::int64_t id = base.id;
    bool created = false;
    for (const std::string& part : parts) {
      auto child = created ? std::nullopt : txn.Child(id, part);
      if (!child) {
        if (readOnly || !(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        child = txn.AddChild(id, part);
        created = true;
      }
      id = *child;
    }
    if (readOnly && (samDesired & kWriteRights)) return ERROR_ACCESS_DENIED;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewHandle(id, samDesired, result);
  });
}

LONG RegSetValueExA(HKEY hKey, const char* valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (const LONG rc = CheckValueName(valueName)) return rc;
  if (size && !data) return ERROR_INVALID_PARAMETER;
  if ((type == REG_DWORD && size != 4) || (type == REG_QWORD && size != 8)) return ERROR_INVALID_PARAMETER;
  const std::string name = valueName ? valueName : "";
  const std::string bytes = size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  return Run(true, [&](Txn& txn, bool readOnly) -> LONG {
    KeyRef key;
    if (const LONG rc = txn.Resolve(hKey, &key)) return rc;
    if (readOnly || !(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // An existing value keeps the spelling of its name.
    sqlite3_stmt* s = txn.Prepare(
        "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?)"
        " ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data");
    sqlite3_bind_int64(s, 1, key.id);
    Txn::BindText(s, 2, name);
    Txn::BindText(s, 3, FoldName(name));
    sqlite3_bind_int64(s, 4, type);
    Txn::BindText(s, 5, bytes);
    Txn::Step(s);
    sqlite3_reset(s);
    return ERROR_SUCCESS;
  });
}

LONG RegQueryValueExA(HKEY hKey, const char* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  if (const LONG rc = CheckValueName(valueName)) return rc;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  const std::string name = valueName ? valueName : "";
  return Run(false, [&](Txn& txn, bool) -> LONG {
    KeyRef key;
    if (const LONG rc = txn.Resolve(hKey, &key)) return rc;
    if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    sqlite3_stmt* s = txn.Prepare("SELECT type, data FROM vals WHERE key=? AND folded=?");
    sqlite3_bind_int64(s, 1, key.id);
    Txn::BindText(s, 2, FoldName(name));
    if (!Txn::Step(s)) return ERROR_FILE_NOT_FOUND;
    if (type) *type = static_cast<DWORD>(sqlite3_column_int64(s, 0));
    const std::string bytes = Txn::Column(s, 1);
    sqlite3_reset(s);
    return CopyData(bytes, data, size);
  });
}

LONG RegDeleteValueA(HKEY hKey, const char* valueName) {
  if (const LONG rc = CheckValueName(valueName)) return rc;
  const std::string name = valueName ? valueName : "";
  return Run(true, [&](Txn& txn, bool readOnly) -> LONG {
    KeyRef key;
    if (const LONG rc = txn.Resolve(hKey, &key)) return rc;
    if (readOnly || !(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    sqlite3_stmt* s = txn.Prepare("DELETE FROM vals WHERE key=? AND folded=?");
    sqlite3_bind_int64(s, 1, key.id);
    Txn::BindText(s, 2, FoldName(name));
    Txn::Step(s);
    sqlite3_reset(s);
    return sqlite3_changes(TheStore().Db()) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteTreeA(HKEY hKey, const char* subKey) {
  std::vector<std::string> parts;
  if (!SplitPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
  return Run(true, [&](Txn& txn, bool readOnly) -> LONG {
    KeyRef base;
    if (const LONG rc = txn.Resolve(hKey, &base)) return rc;
    const auto found = txn.Descend(base.id, parts);
    if (!found) return ERROR_FILE_NOT_FOUND;
    const std::int64_t id = *found;
    if (readOnly) return ERROR_ACCESS_DENIED;
    if (parts.empty()) {
      // The contents of an open key go; a hive itself is never emptied.
      if (RootId(hKey) || !(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
      sqlite3_stmt* s = txn.Prepare("DELETE FROM keys WHERE parent=?");
      sqlite3_bind_int64(s, 1, id);
      Txn::Step(s);
      sqlite3_reset(s);
      s = txn.Prepare("DELETE FROM vals WHERE key=?");
      sqlite3_bind_int64(s, 1, id);
      Txn::Step(s);
      sqlite3_reset(s);
      return ERROR_SUCCESS;
    }
    // Subkeys and values follow through ON DELETE CASCADE.
    sqlite3_stmt* s = txn.Prepare("DELETE FROM keys WHERE id=?");
    sqlite3_bind_int64(s, 1, id);
    Txn::Step(s);
    sqlite3_reset(s);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExA(HKEY hKey, DWORD index, char* name, DWORD* nameSize, DWORD*, char*, DWORD* classSize,
                   FILETIME* lastWrite) {
  return Run(false, [&](Txn& txn, bool) -> LONG {
    KeyRef key;
    if (const LONG rc = txn.Resolve(hKey, &key)) return rc;
    if (!(key.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    sqlite3_stmt* s = txn.Prepare("SELECT name FROM keys WHERE parent=? ORDER BY folded LIMIT 1 OFFSET ?");
    sqlite3_bind_int64(s, 1, key.id);
    sqlite3_bind_int64(s, 2, index);
    if (!Txn::Step(s)) return ERROR_NO_MORE_ITEMS;
    const std::string found = Txn::Column(s, 0);
    sqlite3_reset(s);
    if (classSize) *classSize = 0;
    if (lastWrite) *lastWrite = 0;
    return CopyName(found, name, nameSize);
  });
}

LONG RegEnumValueA(HKEY hKey, DWORD index, char* name, DWORD* nameSize, DWORD*, DWORD* type, BYTE* data,
                   DWORD* dataSize) {
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  return Run(false, [&](Txn& txn, bool) -> LONG {
    KeyRef key;
    if (const LONG rc = txn.Resolve(hKey, &key)) return rc;
    if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    sqlite3_stmt* s =
        txn.Prepare("SELECT name, type, data FROM vals WHERE key=? ORDER BY folded LIMIT 1 OFFSET ?");
    sqlite3_bind_int64(s, 1, key.id);
    sqlite3_bind_int64(s, 2, index);
    if (!Txn::Step(s)) return ERROR_NO_MORE_ITEMS;
    const std::string found = Txn::Column(s, 0);
    if (type) *type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
    const std::string bytes = Txn::Column(s, 2);
    sqlite3_reset(s);
    if (const LONG rc = CopyName(found, name, nameSize)) return rc;
    return CopyData(bytes, data, dataSize);
  });
}

LONG RegCloseKey(HKEY hKey) {
  if (RootId(hKey)) return ERROR_SUCCESS;
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  if (!hKey || !LiveHandles().erase(hKey)) return ERROR_INVALID_HANDLE;
  delete hKey;
  return ERROR_SUCCESS;
}

// --- TRegistry ---

namespace {

std::string Quoted(const std::string& name) { return CpText("“") + name + CpText("”"); }

}  // namespace

TRegistry::TRegistry(REGSAM access) : m_access(access) {}

TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::SetRootKey(HKEY root) {
  CloseKey();
  m_rootKey = root;
}

HKEY TRegistry::BaseKey(bool relative) const { return m_currentKey && relative ? m_currentKey : m_rootKey; }

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  std::string path = key;
  const bool relative = path.empty() || path[0] != '\\';
  if (!relative) path.erase(0, 1);
  HKEY opened = nullptr;
  if (!canCreate || path.empty())
    m_lastError = RegOpenKeyExA(BaseKey(relative), path.c_str(), 0, m_access, &opened);
  else
    m_lastError = RegCreateKeyExA(BaseKey(relative), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  m_access, nullptr, &opened, nullptr);
  if (m_lastError != ERROR_SUCCESS) return false;
  if (m_currentKey && relative) path = m_currentPath + "\\" + path;
  CloseKey();
  m_currentKey = opened;
  m_currentPath = path;
  return true;
}

void TRegistry::CloseKey() {
  if (m_currentKey) RegCloseKey(m_currentKey);
  m_currentKey = nullptr;
  m_currentPath.clear();
}

bool TRegistry::KeyExists(const std::string& key) {
  std::string path = key;
  const bool relative = path.empty() || path[0] != '\\';
  if (!relative) path.erase(0, 1);
  HKEY opened = nullptr;
  m_lastError = RegOpenKeyExA(BaseKey(relative), path.c_str(), 0, KEY_QUERY_VALUE, &opened);
  if (m_lastError != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

bool TRegistry::ValueExists(const std::string& name) {
  m_lastError = RegQueryValueExA(m_currentKey, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  return m_lastError == ERROR_SUCCESS;
}

DWORD TRegistry::GetDataType(const std::string& name) {
  DWORD type = REG_NONE;
  m_lastError = RegQueryValueExA(m_currentKey, name.c_str(), nullptr, &type, nullptr, nullptr);
  return m_lastError == ERROR_SUCCESS ? type : REG_NONE;
}

void TRegistry::ReadRaw(const std::string& name, DWORD* type, std::string* data) {
  DWORD size = 0;
  m_lastError = RegQueryValueExA(m_currentKey, name.c_str(), nullptr, type, nullptr, &size);
  // The value may change between the two calls (another process); ask again when it grew.
  for (int attempt = 0; m_lastError == ERROR_SUCCESS && attempt < 4; ++attempt) {
    data->assign(size, '\0');
    m_lastError = RegQueryValueExA(m_currentKey, name.c_str(), nullptr, type,
                                   reinterpret_cast<BYTE*>(data->data()), &size);
    if (m_lastError == ERROR_SUCCESS) data->resize(size);
    if (m_lastError != ERROR_MORE_DATA) break;
    m_lastError = ERROR_SUCCESS;
  }
  if (m_lastError != ERROR_SUCCESS)
    throw ERegistryException(CpText("无法读取注册表值") + Quoted(name), m_lastError);
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  DWORD type = REG_NONE;
  std::string data;
  ReadRaw(name, &type, &data);
  if (type != REG_DWORD || data.size() != 4)
    throw ERegistryException(CpText("注册表值") + Quoted(name) + CpText("的数据类型无效"), ERROR_INVALID_PARAMETER);
  std::int32_t v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

std::string TRegistry::ReadString(const std::string& name) {
  DWORD type = REG_NONE;
  std::string data;
  ReadRaw(name, &type, &data);
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    throw ERegistryException(CpText("注册表值") + Quoted(name) + CpText("的数据类型无效"), ERROR_INVALID_PARAMETER);
  const std::size_t end = data.find('\0');
  if (end != std::string::npos) data.resize(end);
  return data;
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  m_lastError = RegSetValueExA(m_currentKey, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  if (m_lastError != ERROR_SUCCESS)
    throw ERegistryException(CpText("无法写入注册表值") + Quoted(name), m_lastError);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  m_lastError = RegSetValueExA(m_currentKey, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>(value.size() + 1));
  if (m_lastError != ERROR_SUCCESS)
    throw ERegistryException(CpText("无法写入注册表值") + Quoted(name), m_lastError);
}

bool TRegistry::DeleteValue(const std::string& name) {
  m_lastError = RegDeleteValueA(m_currentKey, name.c_str());
  return m_lastError == ERROR_SUCCESS;
}

bool TRegistry::DeleteKey(const std::string& key) {
  std::string path = key;
  const bool relative = path.empty() || path[0] != '\\';
  if (!relative) path.erase(0, 1);
  if (path.empty()) {
    m_lastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  m_lastError = RegDeleteTreeA(BaseKey(relative), path.c_str());
  return m_lastError == ERROR_SUCCESS;
}

std::vector<std::string> TRegistry::GetKeyNames() {
  std::vector<std::string> names;
  char buffer[kMaxKeyName + 1];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof buffer;
    if (RegEnumKeyExA(m_currentKey, i, buffer, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buffer, size);
  }
  return names;
}

std::vector<std::string> TRegistry::GetValueNames() {
  std::vector<std::string> names;
  std::string buffer(kMaxValueName + 1, '\0');
  for (DWORD i = 0;; ++i) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (RegEnumValueA(m_currentKey, i, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(buffer.data(), size);
  }
  return names;
}

}  // namespace velloran
