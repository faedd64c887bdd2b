/*
 * Implements a registry-style API of keys and values on top of a SQLite store. A public call first
 * checks its arguments, then usually hands a lambda to Run, which takes the store's mutex, opens a
 * transaction, and commits only when a writing body reports success. Inside the body, Txn turns
 * the handle into a row id and rights, walks the subkey path one name at a time, and issues the
 * SQL. Handles are heap objects recorded in a process-wide set guarded by that same mutex, while
 * the root keys are fixed values that need no allocation. SQL failures travel as SqlError
 * exceptions up to Run, which rolls back and maps them to a registry error code.
 */
#include "platform/registry/registry.h"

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
#include "platform/registry/registry_store.h"

namespace velloran {

// An open key: its row in the store and the rights it was opened with.
struct HKEY__ {
  // Only the row id is held, so the row can vanish while the handle is still open; Resolve checks
  // for that on each use.
  std::int64_t id;
  // Stored exactly as requested when the key was opened; later calls test these bits rather than
  // asking the store.
  REGSAM access;
};

namespace {

// A read-only store refuses an open or create whose requested rights contain even one of these
// bits.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | REG_DELETE |
                                0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

using registry_detail::FoldName;
using registry_detail::kClassesRoot;
using registry_detail::kCurrentUser;
using registry_detail::kLocalMachine;
using registry_detail::kMaxKeyName;
using registry_detail::kMaxValueName;
using registry_detail::SqlError;
using registry_detail::Store;
using registry_detail::TheStore;

// Compares the handle's value without dereferencing it, so it can be called before the handle is
// known to be live and without the lock.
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
  // A null or empty path yields no parts and succeeds; callers take that to mean the key behind
  // the handle itself.
  if (!subKey || !*subKey) return true;
  const std::string path = subKey;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    // For "A\B\" the parts are "A" (0 to 1) and "B" (2 to 3), then start becomes 4, the path's
    // size, and the loop ends, which is why a trailing separator passes. For "\A" the first
    // separator is at 0, so end equals start and the path is refused.
    if (end == start || end - start > kMaxKeyName) return false;
    parts->push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Holds the handles that NewHandle issued and RegCloseKey has not yet removed. Access it only with
// the store's mutex held. The set is allocated once and not destroyed, so it stays usable during
// static destruction at exit.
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
    // Other codes land here, including SQLITE_BUSY when the wait for another process's lock runs
    // out.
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
  // Only keeps the reference; Run issues the BEGIN and the COMMIT or ROLLBACK around this object's
  // lifetime.
  explicit Txn(Store& store) : m_store(store) {}

  sqlite3_stmt* Prepare(const char* sql) { return m_store.Prepare(sql); }

  // Binds names and data as blobs, so embedded zero bytes survive. SQLite never treats a blob as
  // equal to a text value, so lookups must bind names the same way as inserts do. SQLITE_TRANSIENT
  // makes SQLite take its own copy, which callers need because they pass temporaries such as the
  // result of FoldName.
  static void BindText(sqlite3_stmt* stmt, int index, const std::string& s) {
    // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
    const int rc = sqlite3_bind_blob(stmt, index, s.empty() ? "" : s.data(), static_cast<int>(s.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw SqlError{rc};
  }

  // True means a row is ready to read, false that the statement has finished. Anything else
  // throws, which leaves the body at once and makes Run roll back.
  static bool Step(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError{rc};
  }

  // Returns a copy because SQLite's pointer dies at the next step or reset. A zero-length blob
  // comes back as a null pointer, hence the fallback to an empty string.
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

  // Matches on the folded name, so spellings that fold alike reach the same key.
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
    // With no parts the loop is skipped and the starting id is returned without a query.
    for (const std::string& part : parts) {
      const auto child = Child(id, part);
      if (!child) return std::nullopt;
      id = *child;
    }
    return id;
  }

  // Does not look for an existing child; the caller must have done that. Both the given spelling,
  // used for enumeration, and the folded form, used for lookup, are stored.
  std::int64_t AddChild(std::int64_t parent, const std::string& name) {
    sqlite3_stmt* s = Prepare("INSERT INTO keys(parent, name, folded) VALUES(?, ?, ?)");
    sqlite3_bind_int64(s, 1, parent);
    BindText(s, 2, name);
    BindText(s, 3, FoldName(name));
    Step(s);
    sqlite3_reset(s);
    // Reliable because the mutex keeps other threads from inserting on this connection in between.
    return sqlite3_last_insert_rowid(m_store.Db());
  }

  // Resolves a handle; roots carry every right.
  LONG Resolve(HKEY key, KeyRef* ref) {
    if (auto root = RootId(key)) {
      *ref = KeyRef{*root, KEY_ALL_ACCESS};
      return ERROR_SUCCESS;
    }
    // Membership is tested on the pointer value alone, so a closed handle is rejected before its
    // freed memory would be read.
    if (!key || !LiveHandles().count(key)) return ERROR_INVALID_HANDLE;
    *ref = KeyRef{key->id, key->access};
    // Another handle or another process may have deleted the key since it was opened.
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
  // Also protects the handle set. The mutex is not recursive, so a body must not call Run or a
  // public function that locks.
  std::lock_guard<std::mutex> lock(store.mutex);
  if (!store.Ensure()) return write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  // With a plain BEGIN on a read-only store, a create call can still open keys that already exist.
  if (write && store.ReadOnly()) write = false;  // the body refuses write rights itself
  // Stays false if BEGIN itself throws, so the handlers do not roll back a transaction that never
  // started.
  bool open = false;
  try {
    store.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    open = true;
    Txn txn(store);
    const LONG result = body(txn, store.ReadOnly());
    // A body may return an error after some of its statements have run; the rollback discards
    // them. Reads also end in ROLLBACK, having nothing to keep.
    store.Exec(result == ERROR_SUCCESS && write ? "COMMIT" : "ROLLBACK");
    return result;
  } catch (const SqlError& e) {
    // The result is ignored because SQLite may already have rolled back by itself after certain
    // errors, in which case this statement merely fails.
    if (open) sqlite3_exec(store.Db(), "ROLLBACK", nullptr, nullptr, nullptr);
    // A damaged store is checked (and moved aside) when the connection is opened again.
    if (e.rc == SQLITE_CORRUPT || e.rc == SQLITE_NOTADB) store.Close();
    return MapSqlError(e.rc);
  } catch (const std::bad_alloc&) {
    if (open) sqlite3_exec(store.Db(), "ROLLBACK", nullptr, nullptr, nullptr);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Must run with the mutex held, as it does from the bodies passed to Run. The caller of the API
// owns the handle and releases it through RegCloseKey.
LONG NewHandle(std::int64_t id, REGSAM access, HKEY* result) {
  HKEY h = new (std::nothrow) HKEY__{id, access};
  if (!h) return ERROR_NOT_ENOUGH_MEMORY;
  LiveHandles().insert(h);
  *result = h;
  return ERROR_SUCCESS;
}

LONG CheckValueName(const char* name) {
  // Null passes because the callers turn it into the empty name.
  if (name && std::strlen(name) > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *size characters (zero included); on return *size is
// the length without the zero.
LONG CopyName(const std::string& name, char* out, DWORD* size) {
  if (!out || !size) return ERROR_INVALID_PARAMETER;
  // The name "Run" needs *size to be at least 4 and returns 3. When the buffer is too small, *size
  // is left as it was, unlike in CopyData.
  if (name.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Doubles as a size query: with a null buffer it stores the length and succeeds. For 10 bytes of
// data and *size of 4, it copies nothing, sets *size to 10 and returns ERROR_MORE_DATA. No
// terminator is added.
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

void CloseRegistry() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  // Live handles stay registered, since they hold row ids and nothing tied to the connection.
  store.Close();
}

LONG RegOpenKeyExA(HKEY hKey, const char* subKey, DWORD, REGSAM samDesired, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> parts;
  if (!SplitPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
  // A root opened without a path is handed back as it is: no store access, no allocation, and
  // samDesired is not consulted.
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
    // Tested after the lookup, so a missing key reports ERROR_FILE_NOT_FOUND even when write
    // rights were requested.
    if (readOnly && (samDesired & kWriteRights)) return ERROR_ACCESS_DENIED;
    return NewHandle(id, samDesired, result);
  });
}

// Opens the key at the path, adding the missing levels on the way. All of them are added in one
// transaction, so a failure part way leaves none behind.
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
      // Below a key that was just created nothing can exist yet, so the lookup is skipped from
      // then on.
      auto child = created ? std::nullopt : txn.Child(id, part);
      if (!child) {
        // The right is taken from the handle passed in, not from intermediate keys, and matters
        // only when a level is missing.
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
  // Only these two types have a fixed length; other types accept data of whatever size is given.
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

// Reads one value. Passing null data with a size pointer asks for the length only.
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
    // Written before the data is copied, so the caller learns the type even when the buffer proves
    // too small.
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
    // Counts the rows removed by the DELETE just run on this connection; zero means there was no
    // such value.
    return sqlite3_changes(TheStore().Db()) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// With a path, removes the named key and its subtree; with an empty one, clears the key behind the
// handle but keeps its row, so that handle stays usable. Handles still open on removed keys get
// ERROR_KEY_DELETED from Resolve.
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
      // The key's own row survives, so no cascade reaches its values and they need a separate
      // delete.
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

// The index is a position in folded-name order, computed afresh on each call. Deleting a subkey
// moves later ones down by one: after removing index 0, the former index 1 is the new 0.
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
    // The query reads no class or write time, so zeros are reported, even when the name then fails
    // to fit.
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
    // The name goes first: if it does not fit, the data and its size are left untouched, though
    // the type has already been written.
    if (const LONG rc = CopyName(found, name, nameSize)) return rc;
    return CopyData(bytes, data, dataSize);
  });
}

LONG RegCloseKey(HKEY hKey) {
  // Roots are never allocated, so closing one succeeds and does nothing.
  if (RootId(hKey)) return ERROR_SUCCESS;
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  // Erasing before the delete makes a repeated close find nothing and return ERROR_INVALID_HANDLE
  // instead of freeing twice.
  if (!hKey || !LiveHandles().erase(hKey)) return ERROR_INVALID_HANDLE;
  delete hKey;
  return ERROR_SUCCESS;
}

}  // namespace velloran
