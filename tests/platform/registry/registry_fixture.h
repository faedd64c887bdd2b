// A fresh registry store per test and helpers to seed and inspect it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "platform/desktop/user_dirs.h"

namespace velloran::test {

// Gives each test a registry store built from nothing: the registry is closed and the folder
// holding its file is deleted both before and after the test, and the next registry call starts a
// new store. The helpers use the ordinary registry calls, opening a key, acting on it and closing
// it again, so Create is the one that leaves an open handle with its caller. Value and Dump turn
// raw bytes into text through Render, which lets a test compare one value or a whole subtree with
// a plain string.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetStore(); }
  void TearDown() override {
    CloseRegistry();
    const std::string dir = std::filesystem::path(RegistryPath()).parent_path();
    // A test may leave the folder at 0500, and nothing can be removed from a folder without write
    // permission, so the modes come back before ResetStore deletes.
    chmod(dir.c_str(), 0700);
    chmod(RegistryPath().c_str(), 0600);
    ResetStore();
  }

  static void ResetStore() {
    CloseRegistry();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(RegistryPath()).parent_path(), ec);
  }

  // Removes the file managers' menu files that the menu bridge writes below the data and
  // configuration folders (not the registry store beside the launchers).
  static void RemoveDesktopFiles() {
    std::error_code ec;
    for (const char* dir : {"/applications", "/kio", "/nemo", "/file-manager", "/nautilus"})
      std::filesystem::remove_all(DataHome() + dir, ec);
    for (const char* launcher :
         {"/velloran/velloran-pallix-file.sh", "/velloran/velloran-pallix-folder.sh", "/velloran/menu-gone.sh"})
      std::filesystem::remove(DataHome() + launcher, ec);
    std::filesystem::remove_all(ConfigHome() + "/Thunar", ec);
    std::filesystem::remove_all(ConfigHome() + "/caja", ec);
  }

  static HKEY Create(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0) << path;
    return key;
  }
  static void SetString(HKEY root, const std::string& path, const std::string& name, const std::string& value) {
    HKEY key = Create(root, path);
    // The size counts the terminating zero, so "radio" is stored as 6 bytes.
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)), 0);
    RegCloseKey(key);
  }
  static void SetDword(HKEY root, const std::string& path, const std::string& name, std::int32_t value) {
    HKEY key = Create(root, path);
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    RegCloseKey(key);
  }
  static bool KeyExists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != 0) return false;
    RegCloseKey(key);
    return true;
  }
  // The value as "type:text" (REG_SZ without its zero, REG_DWORD as a number); nullopt when absent.
  static std::optional<std::string> Value(HKEY root, const std::string& path, const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != 0) return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<std::string> out;
    // The first query passes no buffer and learns the size; the second fills a buffer of exactly
    // that size.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) == 0) {
      std::string data(size, '\0');
      if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) == 0)
        out = Render(type, data);
    }
    RegCloseKey(key);
    return out;
  }
  static std::string Render(DWORD type, std::string data) {
    if (type == REG_DWORD && data.size() == 4) {
      std::int32_t v;
      std::memcpy(&v, data.data(), 4);
      return "dword:" + std::to_string(v);
    }
    if (type == REG_SZ) {
      // Just one trailing zero is dropped, so a second zero or one inside the text still shows in
      // a comparison.
      if (!data.empty() && data.back() == '\0') data.pop_back();
      return "sz:" + data;
    }
    // A REG_DWORD whose data is not 4 bytes long ends up here too, shown as its type number and
    // raw bytes.
    return "type" + std::to_string(type) + ":" + data;
  }

  // Every key and value below root, one line each, in name order.
  static std::string Dump(HKEY root, const std::string& path = "") {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != 0) return "";
    std::string out = "[" + path + "]\n";
    char name[16384];
    std::string data(65536, '\0');
    for (DWORD i = 0;; ++i) {
      // Both sizes go in as capacity and come back as length, so they are set again for each
      // value; otherwise a short name would shrink the room for the next one.
      DWORD nameSize = sizeof name, type = 0, dataSize = static_cast<DWORD>(data.size());
      if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &dataSize) != 0)
        break;
      out += std::string(name, nameSize) + "=" + Render(type, data.substr(0, dataSize)) + "\n";
    }
    for (DWORD i = 0;; ++i) {
      DWORD nameSize = sizeof name;
      if (RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != 0) break;
      // The recursion opens from root with the full path. An empty path adds no backslash, because
      // a path with a leading one is refused.
      out += Dump(root, path.empty() ? std::string(name, nameSize) : path + "\\" + std::string(name, nameSize));
    }
    if (key != root) RegCloseKey(key);
    return out;
  }
  static std::string DumpAll() {
    return Dump(HKEY_CLASSES_ROOT) + Dump(HKEY_LOCAL_MACHINE) + Dump(HKEY_CURRENT_USER);
  }
};

}  // namespace velloran::test
