/*
 * Runs the registry calls and the TRegistry wrapper against a real SQLite file, and checks the
 * returned codes as well as what ends up on disk. The process keeps its store open between calls,
 * so a test closes the registry before it changes the file, its mode or the environment, and the
 * next call opens the store afresh. The first tests cover names, value types, paths, access rights
 * and deletion. The later ones put the store in unusual folders, behind links, in read-only places
 * or under damaged bytes, and let two processes write at once.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/registry/registry_fixture.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::ReadAll;
using namespace std::string_literals;

class StoreTest : public test::RegistryTest {
 protected:
  static std::string Folder() { return std::filesystem::path(RegistryPath()).parent_path(); }
  // Puts raw bytes where a store belongs. The folders are made first because a test may just have
  // deleted them, and the temporary stream closes at the end of its statement, so the bytes are
  // written out before the registry opens the file.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(StoreTest, NewStoreIsPrivateInWalModeAndHoldsTheStandardKeys) {
  EXPECT_EQ(RegistryPath(), std::string(std::getenv("XDG_DATA_HOME")) + "/velloran/registry.sqlite3");
  // SetUp deleted the store, so it is made on demand by the calls here, before the file's mode is
  // looked at.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "*\\shell"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "Folder\\shell"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Microsoft"));
  struct stat st;
  ASSERT_EQ(stat(RegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Closing, loosening the mode to 0644 and then looking up a key shows that opening an existing
  // store also sets it back to 0600, not just creating one.
  CloseRegistry();
  chmod(RegistryPath().c_str(), 0644);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "*\\shell"));
  ASSERT_EQ(stat(RegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sqlite3* db = nullptr;
  // The journal mode is asked over a separate read-only connection. WAL mode is recorded in the
  // database file itself, so another connection sees it too.
  ASSERT_EQ(sqlite3_open_v2(RegistryPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(StoreTest, NamesIgnoreAsciiCaseOnCharacterBoundariesOnly) {
  SetDword(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", "RigthMenuRelated", 1);
  // This path and name differ from the first in case alone, so the write must replace the 1 with 7
  // and not add a second key or value.
  SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\tamberlin studio\\PALLIX", "rigthmenurelated", 7);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "software\\TAMBERLIN STUDIO\\pallix", "RIGTHMENURELATED"), "dword:7");
  // The first spelling is kept for the key and for the value.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tamberlin Studio"),
            "[SOFTWARE\\Tamberlin Studio]\n[SOFTWARE\\Tamberlin Studio\\Pallix]\nRigthMenuRelated=dword:7\n");
  // 0x81 0x41 and 0x81 0x61 are two different two-byte characters: their trail bytes are no letters.
  SetString(HKEY_CURRENT_USER, "Software\\\x81\x41", "", "upper");
  // Folding byte by byte would turn 0x41 into 0x61, making both paths one key, and this write
  // would replace "upper". Reading back two different texts shows that whole characters are
  // compared.
  SetString(HKEY_CURRENT_USER, "Software\\\x81\x61", "", "lower");
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\\x81\x41", ""), "sz:upper");
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\\x81\x61", ""), "sz:lower");
}

TEST_F(StoreTest, ValuesKeepTheirTypeAndBytes) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Types");
  const std::int32_t dword = -1;
  const std::uint64_t qword = 0x0102030405060708ull;
  const std::string text = "radio";
  const std::string blob("\x00\x01\xff", 3);
  ASSERT_EQ(RegSetValueExA(key, "d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4), 0);
  ASSERT_EQ(RegSetValueExA(key, "q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8), 0);
  ASSERT_EQ(RegSetValueExA(key, "s", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 6), 0);
  // A type number without a name of its own is stored as given; 0x1234 is the 4660 in the dump
  // below.
  ASSERT_EQ(RegSetValueExA(key, "b", 0, 0x1234, reinterpret_cast<const BYTE*>(blob.data()), 3), 0);
  // A null name means the key's default value, which has an empty name and so comes first in the
  // dump. Its data is a single zero byte, an empty string.
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), 0);
  // Three bytes cannot be a REG_DWORD, so the call is refused, and the dump that follows has no
  // "bad" line.
  EXPECT_EQ(RegSetValueExA(key, "bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 3), ERROR_INVALID_PARAMETER);
  // Values come in name order, not in the order they were set. The expected text is a std::string
  // literal because the bytes of "b" begin with a zero, which would end a C string. The bytes of
  // "q" stand lowest first, 08 down to 01, as a little-endian machine holds the number.
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Types"),
            "[Software\\Types]\n=sz:\nb=type4660:\x00\x01\xff\nd=dword:-1\nq=type11:"
            "\x08\x07\x06\x05\x04\x03\x02\x01\ns=sz:radio\n"s);

  DWORD type = 0, size = 0;
  // Without a buffer the call succeeds and reports type and size. The name is given as "S" to show
  // that queries ignore case as well.
  ASSERT_EQ(RegQueryValueExA(key, "S", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);
  char small[3];
  size = sizeof small;
  // A buffer of 3 bytes is too small for 6. The call fails but still writes the needed size, so a
  // caller can allocate that much and ask again.
  EXPECT_EQ(RegQueryValueExA(key, "s", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Deleting ignores case too, so "B" removes "b", and the second call finds nothing left.
  EXPECT_EQ(RegDeleteValueA(key, "B"), 0);
  EXPECT_EQ(RegDeleteValueA(key, "b"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(StoreTest, CreateMakesEveryMissingKeyAndPathsAreChecked) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // Folder\shell is one of the standard keys, so two levels are missing here and one call makes
  // both. The disposition speaks of the last key on the path.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Folder\\shell\\Pallix\\Command", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // One backslash at the end of a path is accepted, and the other spelling finds the existing key
  // instead of making a second one.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "folder\\SHELL\\pallix\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition), 0);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, "Folder"), "[Folder]\n[Folder\\shell]\n[Folder\\shell\\Pallix]\n"
                                               "[Folder\\shell\\Pallix\\Command]\n");
  // A leading backslash and an empty part in the middle make a path malformed. A single trailing
  // backslash does not, so "x\" gets as far as the lookup and fails because there is no key x.
  for (const char* bad : {"\\Folder", "Folder\\\\shell", "x\\"}) {
    SCOPED_TRACE(bad);
    const LONG expected = std::string(bad) == "x\\" ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, bad, 0, KEY_READ, &key), expected);
    // The variable still held the handle closed above, so null here shows that a failed open
    // clears the caller's handle.
    EXPECT_EQ(key, nullptr);
  }
  // A name of 256 characters is refused as malformed; it is not looked up and reported as missing.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, std::string(256, 'a').c_str(), 0, KEY_READ, &key),
            ERROR_INVALID_PARAMETER);
}

TEST_F(StoreTest, AHandleOnlyDoesWhatItWasOpenedFor) {
  SetString(HKEY_CURRENT_USER, "Software\\Access", "v", "old");
  HKEY reader = nullptr, setter = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Access", 0, KEY_READ, &reader), 0);
  // The second handle has the right to set values and nothing more, so each of the two can do what
  // the other is refused.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Access", 0, KEY_SET_VALUE, &setter), 0);
  const std::string text = "new";
  const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
  // The 4 bytes are "new" and its terminating zero.
  EXPECT_EQ(RegSetValueExA(reader, "v", 0, REG_SZ, bytes, 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(reader, "v"), ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExA(reader, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_ACCESS_DENIED);
  DWORD size = 0;
  // Even asking for the size counts as a query and needs the right to read.
  EXPECT_EQ(RegQueryValueExA(setter, "v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExA(setter, "v", 0, REG_SZ, bytes, 4), 0);
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Access", "v"), "sz:new");
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Access\\Child"));
  RegCloseKey(reader);
  RegCloseKey(setter);
  // Closing a handle twice, or closing null, is answered with an error code.
  EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(StoreTest, DeleteTreeTakesEverythingBelowAndOldHandlesStayDead) {
  SetString(HKEY_CLASSES_ROOT, "*\\shell\\Pallix", "", "Velloran");
  SetString(HKEY_CLASSES_ROOT, "*\\shell\\Pallix\\Command", "", "\"/bin/v\" %1");
  HKEY verb = nullptr;
  // Opened before the deletion, so this handle outlives the key it stands for.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "*\\shell\\Pallix", 0, KEY_ALL_ACCESS, &verb), 0);
  // The Command subkey goes with its parent, while the shell key above stays, as the dump shows.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "*\\SHELL\\pallix"), 0);
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, "*"), "[*]\n[*\\shell]\n");
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "*\\shell\\Pallix"), ERROR_FILE_NOT_FOUND);
  // The same path made again is a new key; the handle to the deleted one does not reach it.
  SetString(HKEY_CLASSES_ROOT, "*\\shell\\Pallix", "", "again");
  const std::string text = "x";
  EXPECT_EQ(RegSetValueExA(verb, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 2), ERROR_KEY_DELETED);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "*\\shell\\Pallix", ""), "sz:again");
  // A handle to a deleted key is still an open handle: it can be closed, and its owner has to do
  // so.
  EXPECT_EQ(RegCloseKey(verb), 0);
  // A null subkey means everything below the given key. For a root that would empty the whole
  // tree, and it is refused.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, nullptr), ERROR_ACCESS_DENIED);
}

TEST_F(StoreTest, TRegistryPathsTypesAndErrors) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // A leading backslash, which the plain calls refuse, makes a TRegistry path start at the root
  // key. With false nothing is created, and a missing key gives a false result and an error code
  // instead of an exception.
  EXPECT_FALSE(reg.OpenKey("\\Software\\Tamberlin Studio\\Pallix", false));
  EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(reg.OpenKey("\\Software\\Tamberlin Studio", true));
  ASSERT_TRUE(reg.OpenKey("Pallix", true));  // relative to the current key
  EXPECT_EQ(reg.CurrentPath(), "Software\\Tamberlin Studio\\Pallix");
  reg.WriteInteger("RigthMenuRelated", -1);
  reg.WriteString("Text", "7");
  EXPECT_EQ(reg.ReadInteger("rigthmenurelated"), -1);
  EXPECT_EQ(reg.ReadString("TEXT"), "7");
  // Reading does not convert: "Text" holds the string "7", and asking for it as a number throws
  // just as a missing value does.
  EXPECT_THROW((void)reg.ReadInteger("Text"), ERegistryException);
  EXPECT_THROW((void)reg.ReadInteger("Missing"), ERegistryException);
  EXPECT_EQ(reg.GetDataType("Text"), REG_SZ);
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"RigthMenuRelated", "Text"}));
  EXPECT_TRUE(reg.DeleteValue("Text"));
  EXPECT_FALSE(reg.ValueExists("Text"));
  // Afterwards there is no current key, so a write has nowhere to go and throws.
  reg.CloseKey();
  EXPECT_THROW(reg.WriteInteger("NoKeyOpen", 1), ERegistryException);

  // The access given here applies to the keys this object opens: opening succeeds, and the write
  // is what fails.
  TRegistry reader(KEY_READ);
  reader.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reader.OpenKey("\\Software\\Tamberlin Studio\\Pallix", false));
  // Written out as try and catch because the code inside the exception is checked, not just its
  // type.
  try {
    reader.WriteInteger("RigthMenuRelated", 1);
    ADD_FAILURE() << "a key opened for reading took a write";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Code(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(reader.ReadInteger("RigthMenuRelated"), -1);

  // DeleteKey takes a name relative to the current key, so the parent is opened first.
  ASSERT_TRUE(reg.OpenKey("\\Software", false));
  EXPECT_TRUE(reg.DeleteKey("Tamberlin Studio"));  // with every subkey
  EXPECT_FALSE(reg.KeyExists("\\Software\\Tamberlin Studio\\Pallix"));
  EXPECT_FALSE(reg.DeleteKey("Tamberlin Studio"));
}

// The store's path reaches SQLite as a URI: a data folder given as "//..." (HOME=/ gives
// "//.local/share") or holding URI characters must still name that very file.
TEST_F(StoreTest, StoreWorksWhereverTheDataFolderIs) {
  test::TempDir dir;
  // Copied into a string because setenv may change the memory that getenv points to.
  const std::string saved = std::getenv("XDG_DATA_HOME");
  // The first folder starts with two slashes, which a URI would take as the start of a host name.
  // The second holds a space, '#', '?' and '%', which in a URI begin a fragment, a query or an
  // escape, so unescaped they would cut the path short or change it.
  for (const std::string& data : {"/" + dir.Path(), dir.Path() + "/a b#c?d%e"}) {
    SCOPED_TRACE(data);
    CloseRegistry();
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    SetDword(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", "RigthMenuRelated", 7);
    // Closing between the write and the read makes the value come from the file and not from an
    // open connection.
    CloseRegistry();
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", "RigthMenuRelated"), "dword:7");
    EXPECT_TRUE(std::filesystem::is_regular_file(data + "/velloran/registry.sqlite3"));
  }
  CloseRegistry();
  // The variable belongs to the whole process, and later tests find their store through it.
  setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST_F(StoreTest, ReadOnlyStoreReadsButRefusesEveryWrite) {
  SetDword(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", "RigthMenuRelated", 1);
  // The first round locks the file in a writable folder. The second leaves the file writable at
  // 0600 but sets the folder to 0500, so no log or index can be created beside it. Both must
  // behave alike.
  for (const bool folderToo : {false, true}) {
    SCOPED_TRACE(folderToo ? "read-only folder" : "read-only file");
    CloseRegistry();
    chmod(RegistryPath().c_str(), folderToo ? 0600 : 0400);
    if (folderToo) chmod(Folder().c_str(), 0500);
    const std::string before = ReadAll(RegistryPath());

    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", "RigthMenuRelated"), "dword:1");
    HKEY key = nullptr;
    // Asking for full access fails outright, even though the key exists and can be read; the
    // caller does not get a handle with fewer rights.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", 0, KEY_ALL_ACCESS, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "*\\shell\\Pallix", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr), ERROR_ACCESS_DENIED);
    const std::int32_t zero = 0;
    // A root is used without being opened, so this write reaches the store with no earlier open to
    // refuse it.
    EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio"), ERROR_ACCESS_DENIED);
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    // The create flag makes no difference for a key that exists: a default TRegistry asks for
    // write access, so opening fails here, with the reason in LastError.
    EXPECT_FALSE(reg.OpenKey("\\Software\\Tamberlin Studio\\Pallix", true));
    EXPECT_EQ(reg.LastError(), ERROR_ACCESS_DENIED);
    CloseRegistry();
    // The file must be the same byte for byte, so neither the reads nor the refused writes have
    // touched it.
    EXPECT_EQ(ReadAll(RegistryPath()), before);
    chmod(Folder().c_str(), 0700);
  }
}

TEST_F(StoreTest, MissingStoreInAReadOnlyFolderIsEmptyWithoutRights) {
  CloseRegistry();
  std::filesystem::remove_all(Folder());
  std::filesystem::create_directories(Folder());
  // At 0500 the folder can be entered and listed, but no file can be made in it.
  chmod(Folder().c_str(), 0500);
  // Without a file the registry answers as if it were empty, so even the standard keys are absent,
  // and no call fails for want of a store.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "*\\shell"));
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(std::filesystem::exists(RegistryPath()));
}

// The store, its log and its index are used only when each is a plain file of ours: a link planted in
// the place of any of them (to a file of ours or a dangling one), or a store of another user, leaves
// the registry without rights, and nothing behind them is read, written or given another mode.
TEST_F(StoreTest, PlantedLinkOrForeignStoreIsRefusedAndLeftAsItIs) {
  SetDword(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", "RigthMenuRelated", 1);
  CloseRegistry();
  const std::string good = ReadAll(RegistryPath());
  test::TempDir elsewhere;
  // The victim holds a valid store. Content therefore gives no ground for refusal, and following
  // the link would work and be noticed.
  const std::string victim = elsewhere.Write("victim", good);
  struct Case {
    const char* what;
    std::string suffix;   // which of the store's files is planted
    bool dangling;        // a link to nothing (SQLite would create the target)
    bool foreignOwner;    // not a link: the real store, owned by uid 4242
  };
  const Case cases[] = {
      {"store is a link", "", false, false},
      {"store is a dangling link", "", true, false},
      {"log is a link", "-wal", false, false},
      {"index is a link", "-shm", false, false},
      {"log is a dangling link", "-wal", true, false},
      {"store of another user", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreignOwner && geteuid() != 0) continue;  // only root can give a file to another user
    CloseRegistry();
    // remove_all deletes a link itself and not what it leads to, so the victim lives on from case
    // to case.
    std::filesystem::remove_all(Folder());
    WriteFile(RegistryPath(), good);
    // Opening a store sets it to 0600, so starting from 0644 makes a mode change show, be it on
    // the store or, through a link, on the victim.
    chmod(RegistryPath().c_str(), 0644);
    chmod(victim.c_str(), 0644);
    const std::string planted = RegistryPath() + c.suffix;
    const std::string target = c.dangling ? elsewhere / "nothing" : victim;
    if (c.foreignOwner) {
      ASSERT_EQ(chown(planted.c_str(), 4242, 4242), 0);
    } else {
      // With an empty suffix this takes away the store just written, to make room for the link.
      // For the log and the index the good store stays in place beside the planted link.
      std::filesystem::remove(planted);
      ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    }
    // The valid bytes do contain this key, so not finding it shows that the store was not read.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "*\\shell"));
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    CloseRegistry();
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadAll(victim), good);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "nothing"));
    // lstat describes the link and not its target, so this also shows that the link was not
    // replaced by a new file.
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), !c.foreignOwner);
    if (c.foreignOwner) {
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      EXPECT_EQ(ReadAll(planted), good);
    }
  }
  std::filesystem::remove_all(Folder());
}

// The data folder comes from the environment and may lie behind links: a home reached through
// /home -> /var/home keeps its settings across a reopen, while a link another user planted on the way
// leaves the registry without rights and nothing made behind it.
TEST_F(StoreTest, LinksOnTheWayToTheStoreFollowTheLinkRule) {
  const std::string saved = std::getenv("XDG_DATA_HOME");
  test::TempDir root;
  const std::string varHome = root.Mkdir("var/home/user");
  const std::string victim = root.Mkdir("victim");
  chmod(root.Path().c_str(), 0755);
  struct Case {
    const char* what;
    uid_t linkOwner;  // of the link home -> var/home
    std::string victimFolder;  // where the link leads
    // Whether the store must open through the link and keep its value over a reopen.
    bool kept;
  };
  const Case cases[] = {
      {"our own link", geteuid(), root / "var/home", true},
      {"another user's link to our folder", 4242, victim, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.linkOwner != geteuid() && geteuid() != 0) continue;  // only root gives a link to another user
    CloseRegistry();
    std::filesystem::remove(root / "home");
    ASSERT_EQ(symlink(c.victimFolder.c_str(), (root / "home").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the folder
    // behind it.
    ASSERT_EQ(lchown((root / "home").c_str(), c.linkOwner, c.linkOwner), 0);
    setenv("XDG_DATA_HOME", (root / "home/user/.local/share").c_str(), 1);
    // With this folder in place the path resolves through the link, so the link's owner is what
    // stands in the way. It also starts empty, which makes anything created behind the link
    // visible.
    if (!c.kept) std::filesystem::create_directories(victim + "/user");
    HKEY key = nullptr;
    // The result is kept instead of checked at once because the two cases expect opposite
    // outcomes.
    const LONG created =
        RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (created == 0) {
      const std::int32_t one = 1;
      EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
      RegCloseKey(key);
    }
    CloseRegistry();
    if (c.kept) {
      EXPECT_EQ(created, 0);
      // Looked up by its real path, which shows that the file was made behind the link.
      EXPECT_TRUE(std::filesystem::exists(varHome + "/.local/share/velloran/registry.sqlite3"));
      EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Kept", "v"), std::optional<std::string>("dword:1"));
    } else {
      EXPECT_EQ(created, ERROR_ACCESS_DENIED);
      EXPECT_TRUE(std::filesystem::is_empty(victim + "/user"));
    }
  }
  CloseRegistry();
  setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

// A store that is not ours or is damaged is moved aside, byte for byte, and a new one started.
TEST_F(StoreTest, CorruptStoreIsMovedAsideNeverOverwritten) {
  // A valid store of ours with enough rows to have pages beyond the first.
  for (int i = 0; i < 200; ++i) SetString(HKEY_CURRENT_USER, "Software\\Fill\\K" + std::to_string(i), "v", "data");
  CloseRegistry();
  const std::string good = ReadAll(RegistryPath());
  // The damage below covers bytes 4196 to 8191, so the file has to reach past them for the damage
  // to fall on real content.
  ASSERT_GT(good.size(), 8192u);

  std::string damagedPage = good;
  // The first 4096 bytes stay intact, so the file still opens as SQLite and the damage shows only
  // when later content is read or checked.
  for (std::size_t i = 4096 + 100; i < 8192; ++i) damagedPage[i] = '\x5a';
  std::string damagedHeader = good;
  // Six bytes replace six, so everything after the header's first word stays where it was.
  damagedHeader.replace(0, 6, "SQLXXX");
  // A sound SQLite database with a table that is not the registry's. The connection is closed
  // before the bytes are read, so the file is complete.
  const std::string foreign = [] {
    test::TempDir dir;
    sqlite3* db = nullptr;
    sqlite3_open((dir / "other.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('mine');", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ReadAll(dir / "other.db");
  }();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"garbage", std::string(5000, '\x07')},
                        {"damaged header", damagedHeader},
                        {"damaged page", damagedPage},
                        {"another program's database", foreign}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseRegistry();
    WriteFile(RegistryPath(), c.bytes);
    // This lookup opens the bad file, moves it aside and starts the new store that answers it.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "*\\shell"));
    // Nothing is carried over, even from the two damaged copies that still hold most of the old
    // rows.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Fill"));
    SetDword(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", "RigthMenuRelated", 1);
    // The first file becomes ".corrupt" and the next ones ".corrupt.1", ".corrupt.2" and
    // ".corrupt.3", so an earlier copy is not overwritten by a later one.
    const std::string aside = RegistryPath() + ".corrupt" + (index ? "." + std::to_string(index) : "");
    // Compared inside EXPECT_TRUE so that a failure prints the file's name and not thousands of
    // binary bytes.
    EXPECT_TRUE(ReadAll(aside) == c.bytes) << aside;
    ++index;
  }
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Tamberlin Studio\\Pallix", "RigthMenuRelated"), "dword:1");
}

// Two processes write 1,000 values each into the same key, at once, from a store neither has
// created yet. Every value must arrive.
TEST_F(StoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  // An SQLite connection must not be carried across fork, so the store is closed first and each
  // child opens its own.
  CloseRegistry();
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // A check that fails in the child would not reach the parent's test result, so failures are
      // counted and sent back as the exit status.
      int failures = 0;
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) != 0)
        _exit(100);
      for (int i = 0; i < 1000; ++i) {
        // The ranges do not overlap: the first child writes 0 to 999 and the second 10000 to
        // 10999, so a value stored under the wrong name would show.
        const std::int32_t v = p * 10000 + i;
        const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        failures += RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != 0;
      }
      RegCloseKey(key);
      // An exit status keeps just 8 bits, so 256 failures would look like none; the count stops at
      // 99, and 100 means the key could not be made. _exit leaves out the exit handlers and
      // buffers inherited from the parent.
      _exit(failures > 99 ? 99 : failures);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // No root is set, so this also relies on the default being HKEY_CURRENT_USER, where the children
  // wrote.
  TRegistry reg(KEY_READ);
  ASSERT_TRUE(reg.OpenKey("\\Software\\Shared", false));
  EXPECT_EQ(reg.GetValueNames().size(), 2000u);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 1000; i += 37) {
      // Steps of 37 check 28 values of each child, from 0 to 999, which is 27 times 37.
      const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_EQ(reg.ReadInteger(name), p * 10000 + i) << name;
    }
  EXPECT_EQ(reg.ReadInteger("p1-999"), 10999);
}

}  // namespace
}  // namespace velloran
