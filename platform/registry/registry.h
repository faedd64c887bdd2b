// The registry: a per-user SQLite store (${XDG_DATA_HOME:-~/.local/share}/velloran/registry.sqlite3,
// mode 0600, WAL journal) holding the hives HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER as trees of keys with typed values. Key and value names are code-page text that
// compares without regard to ASCII case; paths use "\" between key names. Every call is one
// transaction, so two processes sharing the store lose nothing (a busy timeout serialises writers).
//
// The user may write every hive, as in Wine's per-user registry. The only access rights are the
// ones a handle was opened with, and a store that cannot be opened for writing (a read-only file or
// folder, a read-only file system) refuses every write right with ERROR_ACCESS_DENIED. A corrupt
// store is moved aside with a ".corrupt" suffix and a new one is started; it is never overwritten.
// The store, its -wal and its -shm are opened without following links: when any of them is a link,
// not a plain file or not ours, the store is not used (every hive empty, no write rights) and
// nothing behind it is touched.
//
// A new store holds the keys a Windows installation always has and the programs here rely on
// (HKCR\*\shell, HKCR\Folder\shell, HKLM\SOFTWARE, HKCU\Software).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/fs/fs.h"

namespace velloran {

struct HKEY__;
using HKEY = HKEY__*;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using REGSAM = std::uint32_t;
using BYTE = std::uint8_t;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});

// Registry error codes besides the shared ones of platform/fs.h.
enum : std::uint32_t {
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_BADDB = 1009,
  ERROR_REGISTRY_IO_FAILED = 1016,
  ERROR_KEY_DELETED = 1018,
};

// Access rights.
enum : REGSAM {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KEY_NOTIFY = 0x0010,
  KEY_CREATE_LINK = 0x0020,
  REG_DELETE = 0x00010000,  // DELETE in the Windows headers
  KEY_READ = 0x00020019,
  KEY_WRITE = 0x00020006,
  KEY_ALL_ACCESS = 0x000F003F,
};

// Value types; values of other types are kept as bytes.
enum : DWORD {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

enum : DWORD {
  REG_OPTION_NON_VOLATILE = 0,
  REG_CREATED_NEW_KEY = 1,
  REG_OPENED_EXISTING_KEY = 2,
};

// The Win32 calls. A null or empty subKey means hKey itself. A subKey may not begin with "\".
// Values are stored exactly as given (a REG_SZ should include its terminating zero byte); a
// REG_DWORD must be 4 bytes. A handle to a key that another handle or process deleted answers
// ERROR_KEY_DELETED.
[[nodiscard]] LONG RegOpenKeyExA(HKEY hKey, const char* subKey, DWORD options, REGSAM samDesired,
                                 HKEY* result);
// Creates every missing key on the path (and opens the last); lpClass and security are ignored.
[[nodiscard]] LONG RegCreateKeyExA(HKEY hKey, const char* subKey, DWORD reserved, char* lpClass,
                                   DWORD options, REGSAM samDesired, const void* security, HKEY* result,
                                   DWORD* disposition);
[[nodiscard]] LONG RegSetValueExA(HKEY hKey, const char* valueName, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD size);
// Standard semantics: data null asks for the size only; a buffer too small gives ERROR_MORE_DATA.
[[nodiscard]] LONG RegQueryValueExA(HKEY hKey, const char* valueName, DWORD* reserved, DWORD* type,
                                    BYTE* data, DWORD* size);
[[nodiscard]] LONG RegDeleteValueA(HKEY hKey, const char* valueName);
// Deletes subKey with all its subkeys and values; a null subKey deletes the contents of hKey.
[[nodiscard]] LONG RegDeleteTreeA(HKEY hKey, const char* subKey);
// Subkeys and values in name order (names are given as stored, capitals kept). nameSize counts
// characters without the terminating zero on return, with it on entry.
[[nodiscard]] LONG RegEnumKeyExA(HKEY hKey, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                                 char* lpClass, DWORD* classSize, FILETIME* lastWrite);
[[nodiscard]] LONG RegEnumValueA(HKEY hKey, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                                 DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegCloseKey(HKEY hKey);

// The store's file; the connection is opened on first use.
std::string RegistryPath();
// Closes the connection (the next call opens the store again). Open handles stay valid.
void CloseRegistry();

// The error TRegistry raises when a write or a typed read fails.
class ERegistryException : public std::runtime_error {
 public:
  ERegistryException(const std::string& message, LONG code) : std::runtime_error(message), m_code(code) {}
  [[nodiscard]] LONG Code() const { return m_code; }

 private:
  LONG m_code;
};

// The form library's registry class: one current key below RootKey, opened with Access. A path
// that begins with "\" is taken from the root, any other from the current key when one is open.
// Writes and typed reads that fail raise ERegistryException (message in the code page); opening,
// testing and deleting answer with a bool.
class TRegistry {
 public:
  explicit TRegistry(REGSAM access = KEY_ALL_ACCESS);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  [[nodiscard]] HKEY RootKey() const { return m_rootKey; }
  void SetRootKey(HKEY root);  // closes the current key
  [[nodiscard]] REGSAM Access() const { return m_access; }
  void SetAccess(REGSAM access) { m_access = access; }
  [[nodiscard]] HKEY CurrentKey() const { return m_currentKey; }
  [[nodiscard]] const std::string& CurrentPath() const { return m_currentPath; }
  // The result of the last registry call (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED...).
  [[nodiscard]] LONG LastError() const { return m_lastError; }

  [[nodiscard]] bool OpenKey(const std::string& key, bool canCreate);
  void CloseKey();
  [[nodiscard]] bool KeyExists(const std::string& key);
  [[nodiscard]] bool ValueExists(const std::string& name);
  // REG_NONE when the value is missing.
  [[nodiscard]] DWORD GetDataType(const std::string& name);
  [[nodiscard]] std::int32_t ReadInteger(const std::string& name);  // REG_DWORD only
  [[nodiscard]] std::string ReadString(const std::string& name);    // REG_SZ or REG_EXPAND_SZ
  void WriteInteger(const std::string& name, std::int32_t value);
  void WriteString(const std::string& name, const std::string& value);
  bool DeleteValue(const std::string& name);
  // Deletes the key with all its subkeys.
  bool DeleteKey(const std::string& key);
  [[nodiscard]] std::vector<std::string> GetKeyNames();
  [[nodiscard]] std::vector<std::string> GetValueNames();

 private:
  HKEY BaseKey(bool relative) const;
  void ReadRaw(const std::string& name, DWORD* type, std::string* data);

  HKEY m_rootKey = HKEY_CURRENT_USER;
  REGSAM m_access;
  HKEY m_currentKey = nullptr;
  std::string m_currentPath;
  LONG m_lastError = 0;
};

}  // namespace velloran
