// TRegistry: the class-style access of the form library over the Win32-style calls.
#include "platform/registry/registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/registry/registry_store.h"

namespace velloran {

using registry_detail::kMaxKeyName;
using registry_detail::kMaxValueName;

namespace {

// Only the quotation marks go through CpText; name is joined as it stands because value names are
// already code-page text.
std::string Quoted(const std::string& name) { return CpText("“") + name + CpText("”"); }

}  // namespace

TRegistry::TRegistry(REGSAM access) : m_access(access) {}

TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::SetRootKey(HKEY root) {
  CloseKey();
  m_rootKey = root;
}

// A relative path starts at the current key only while one is open; otherwise it starts at the
// root, like a path with a leading "\".
HKEY TRegistry::BaseKey(bool relative) const { return m_currentKey && relative ? m_currentKey : m_rootKey; }

// The new key is opened before the old one is closed, so a failed open leaves the current key and
// its path as they were.
bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  std::string path = key;
  const bool relative = path.empty() || path[0] != '\\';
  if (!relative) path.erase(0, 1);
  HKEY opened = nullptr;
  // An empty path names the base key itself, so there is nothing to create and it is only opened,
  // even with canCreate.
  if (!canCreate || path.empty())
    m_lastError = RegOpenKeyExA(BaseKey(relative), path.c_str(), 0, m_access, &opened);
  else
    m_lastError = RegCreateKeyExA(BaseKey(relative), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  m_access, nullptr, &opened, nullptr);
  if (m_lastError != ERROR_SUCCESS) return false;
  // Must come before CloseKey, which clears both members read here. With "Software" current,
  // opening "App" gives "Software\App", while "\App" gives "App".
  if (m_currentKey && relative) path = m_currentPath + "\\" + path;
  CloseKey();
  m_currentKey = opened;
  m_currentPath = path;
  return true;
}

// Leaves m_lastError alone, so OpenKey still reports its own result afterwards. A repeated call
// finds a null handle and closes nothing.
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
  // Asks for KEY_QUERY_VALUE instead of m_access, so the test does not depend on write rights. The
  // current key stays open and unchanged.
  m_lastError = RegOpenKeyExA(BaseKey(relative), path.c_str(), 0, KEY_QUERY_VALUE, &opened);
  if (m_lastError != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

bool TRegistry::ValueExists(const std::string& name) {
  m_lastError = RegQueryValueExA(m_currentKey, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  return m_lastError == ERROR_SUCCESS;
}

// A value stored with type REG_NONE gives the same answer as a missing one; LastError tells them
// apart.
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
    // size comes from the previous call. If a value of 10 bytes grew to 20, the read below answers
    // ERROR_MORE_DATA with size 20, and the next pass makes room for that.
    data->assign(size, '\0');
    m_lastError = RegQueryValueExA(m_currentKey, name.c_str(), nullptr, type,
                                   reinterpret_cast<BYTE*>(data->data()), &size);
    // The value may also have shrunk since its size was asked, so the unused tail is cut off.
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
  // ReadRaw accepts every type, so the check is made here; the length test keeps the memcpy within
  // data. The exception carries its own code, while LastError still shows the successful read.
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
  // Drops the stored terminator: the 4 bytes "abc\0" become "abc". Data without a zero byte is
  // returned whole, and REG_EXPAND_SZ text is not expanded.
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
  // The size counts the terminating zero that c_str() supplies, so "abc" is stored as 4 bytes.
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
  // An empty subkey would mean the base key itself, so "" and "\" are refused before they can
  // reach the tree deletion.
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
    // Reset on each pass because the call replaces it with the name's length: after "shell" it
    // holds 5, which would be too little room for a longer name.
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
    // The null data arguments ask for names only, so the size of a value's data does not matter
    // here.
    if (RegEnumValueA(m_currentKey, i, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(buffer.data(), size);
  }
  return names;
}

}  // namespace velloran
