// The registry's SQLite store: where it lives, how it is opened safely (never through a link,
// never another user's file, private from its first moment), laid out, checked and moved aside when
// damaged. Private to the registry; the Win32-style calls are in registry.cpp.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace velloran {
// The store's file (also declared for the callers in registry.h).
std::string RegistryPath();
}  // namespace velloran

namespace velloran::registry_detail {

// A failed SQLite call inside an operation; mapped to a Windows code once, in Run().
struct SqlError {
  int rc;
};

// The longest key and value names Windows accepts.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

// Row ids of the hive roots. AUTOINCREMENT keeps ids of deleted keys from being reused, so a
// handle to a deleted key can never reach a newer one.
constexpr std::int64_t kClassesRoot = 1, kCurrentUser = 2, kLocalMachine = 3;

// Key and value names compare with ASCII letters folded, on character boundaries only: a trail
// byte of a two-byte character is never a letter.
std::string FoldName(const std::string& name);

// The process-wide connection. It is opened on first use and again after a fork (a connection
// must never be used by two processes). All access is serialised by the mutex.
class Store {
 public:
  std::mutex mutex;

  // False when there is no usable store (it could not be created or read); calls then see empty
  // hives without write rights.
  bool Ensure();
  void Close();
  [[nodiscard]] bool ReadOnly() const { return m_readOnly; }
  sqlite3* Db() const { return m_db; }
  // A cached prepared statement, reset and with cleared bindings.
  sqlite3_stmt* Prepare(const char* sql);
  void Exec(const char* sql);

 private:
  enum class OpenResult { Ok, Unavailable, Corrupt };

  OpenResult Open();
  std::string FileUri(const std::string& dir) const;
  OpenResult Check();
  void UseWal();
  int ApplicationId();
  std::int64_t QueryInt(const char* sql);
  std::string QueryText(const char* sql);
  bool MoveAside();

  sqlite3* m_db = nullptr;
  pid_t m_pid = 0;
  bool m_readOnly = false;
  std::string m_path;
  std::pair<dev_t, ino_t> m_identity{};  // of the file last opened
  std::map<std::string, sqlite3_stmt*> m_statements;
};

Store& TheStore();

}  // namespace velloran::registry_detail
