#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/codepage.h"
#include "platform/desktop/user_dirs.h"
#include "platform/fs/safe_path.h"

namespace velloran {

std::string RegistryPath() { return DataHome() + "/velloran/registry.sqlite3"; }

}  // namespace velloran

namespace velloran::registry_detail {

namespace {

// "VLRG" in the database header: a store of ours, told apart from any other SQLite file.
constexpr int kApplicationId = 0x564C5247;
constexpr int kBusyTimeoutMs = 10000;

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

// The folder a descriptor holds, by the name the kernel gives it: a path without links, so SQLite
// (which opens the store and its side files by name, and is told to follow no link) reaches the
// folder that was checked. Empty when the folder has none (it was removed).
std::string LinkFreeName(int folderFd) {
  std::string name(PATH_MAX, '\0');
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(folderFd)).c_str(), name.data(), name.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= name.size() || name[0] != '/') return {};
  name.resize(static_cast<std::size_t>(n));
  struct stat byName {}, held {};
  if (stat(name.c_str(), &byName) != 0 || fstat(folderFd, &held) != 0 || byName.st_dev != held.st_dev ||
      byName.st_ino != held.st_ino)
    return {};
  return name;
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

// Looks at one of the store's files in its folder without following a link: Ours for a regular file
// of ours, made private through its own descriptor when others could read it; Missing when there is
// none; Refused for a link, another kind of entry or a file of another user, which is never used nor
// changed.
FileCheck CheckStoreFile(int folderFd, const std::string& name, struct stat* st) {
  const int fd = openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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


}  // namespace

std::string FoldName(const std::string& name) {
  std::string out = name;
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t len = CharLength(out, i);
    if (len == 1 && out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    i += len;
  }
  return out;
}

bool Store::Ensure() {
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

void Store::Close() {
  for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
  m_statements.clear();
  if (m_db && m_pid == getpid()) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

sqlite3_stmt* Store::Prepare(const char* sql) {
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

void Store::Exec(const char* sql) {
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqlError{rc};
}

Store::OpenResult Store::Open() {
  const std::string wanted = RegistryPath();
  const std::string name = wanted.substr(wanted.rfind('/') + 1);
  m_readOnly = false;
  // The folder comes from the environment: it is reached by the file layer's link rule (a home
  // behind /home -> /var/home is fine, another user's link on the way is not) and made where
  // missing. Only a link as the store or one of its side files is refused outright.
  const UniqueFd folder(OpenFolderSafely(wanted.substr(0, wanted.rfind('/')), 0700));
  if (folder.Get() < 0) return OpenResult::Unavailable;
  const std::string dir = LinkFreeName(folder.Get());
  if (dir.empty()) return OpenResult::Unavailable;
  m_path = (dir == "/" ? std::string() : dir) + "/" + name;
  struct stat st {};
  const FileCheck store = CheckStoreFile(folder.Get(), name, &st);
  // The write-ahead log and its index must be ours too: SQLite would write through them.
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat side {};
    if (store == FileCheck::Refused || CheckStoreFile(folder.Get(), name + suffix, &side) == FileCheck::Refused)
      return OpenResult::Unavailable;
  }
  const bool exists = store == FileCheck::Ours;
  // Mode bits decide, not access(2): root may write anything, yet a store made read-only must
  // still behave as one without write rights.
  if (exists && !(st.st_mode & S_IWUSR)) m_readOnly = true;
  struct stat dirSt;
  if (fstat(folder.Get(), &dirSt) == 0 && !(dirSt.st_mode & S_IWUSR)) m_readOnly = true;
  if (!exists) {
    if (m_readOnly) return OpenResult::Unavailable;
    // Private from its first moment; a link planted meanwhile makes the open fail.
    const int fd = openat(folder.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return OpenResult::Unavailable;
    const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    close(fd);
    if (!ours) return OpenResult::Unavailable;
  }
  // SQLite opens the store by its link-free name, following no link either.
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
std::string Store::FileUri(const std::string& dir) const {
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
Store::OpenResult Store::Check() {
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
void Store::UseWal() {
  if (!m_readOnly) sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
}

int Store::ApplicationId() { return static_cast<int>(QueryInt("PRAGMA application_id")); }

std::int64_t Store::QueryInt(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) throw SqlError{rc};
  rc = sqlite3_step(stmt);
  const std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw SqlError{rc};
  return v;
}

std::string Store::QueryText(const char* sql) {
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
bool Store::MoveAside() {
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

Store& TheStore() {
  static Store* store = new Store;  // never destroyed: handles may be closed during exit
  return *store;
}

}  // namespace velloran::registry_detail
