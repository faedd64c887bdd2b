#include "worklist/read_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"
#include "tests/worklist/aged_tree.h"

namespace velloran {
namespace {

using test::TempDir;

// Walks the whole tree below a root depth first, as the search does, and returns the folders'
// paths in the order they were taken.
// With `matches`, the names of the files that match the walk's own piece (the first of its wants).
std::vector<std::string> Walk(FolderReadAhead& ahead, const std::string& root,
                              std::vector<std::string>* matches = nullptr) {
  std::vector<std::string> order;
  struct Step {
    FolderReadAhead::NodePtr node;
    std::size_t subdirs = 0, next = 0;
  };
  std::vector<Step> stack;
  auto enter = [&](FolderReadAhead::NodePtr node) {
    const auto listing = ahead.Take(node);
    order.push_back(listing->path);
    if (matches) {
      const auto& texts = *listing->pieceTexts;
      const auto bit = std::uint32_t{1} << (std::find(texts.begin(), texts.end(), "*.png") - texts.begin());
      for (const ListedEntry& e : listing->entries)
        if (e.kind == EntryKind::File && (e.pieces & bit)) matches->push_back(listing->CpName(e));
    }
    std::size_t subdirs = 0;
    for (const ListedEntry& e : listing->entries) subdirs += (e.flags & ListedEntry::kEnter) != 0;
    stack.push_back({std::move(node), subdirs, 0});
  };
  enter(ahead.BeginWalk(root));
  while (!stack.empty()) {
    Step& top = stack.back();
    if (top.next < top.subdirs) {
      auto child = ahead.Child(top.node, top.next++);
      enter(std::move(child));
      continue;
    }
    ahead.Leave(top.node);
    stack.pop_back();
  }
  ahead.EndWalk();
  return order;
}

TEST(FolderReadAhead, DepthFirstInNameOrderAndAgainWhereAFolderChanged) {
  TempDir dir;
  for (const char* f : {"e/f/g/v.jpg", "a/x.jpg", "D/w.jpg", "a/c/z.jpg", "a/B/y.png"}) dir.Write(f);
  // Folders changed a moment ago are never trusted from a listing; these have not changed for a while.
  test::AgeFolders(dir.Path());
  auto wants = std::make_shared<ListingWants>();
  wants->pieces = {NamePattern("*.jpg")};
  FolderReadAhead ahead(wants, 3);
  const std::string r = dir.Path();
  const std::vector<std::string> expected{r,           r + "/a",     r + "/a/B",   r + "/a/c",
                                          r + "/D",    r + "/e",     r + "/e/f",   r + "/e/f/g"};
  EXPECT_EQ(Walk(ahead, r), expected);

  // A folder that changed after a worker read it is read again when the walk takes it.
  auto root = ahead.BeginWalk(r);
  ASSERT_TRUE(ahead.Take(root));
  auto a = ahead.Child(root, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ahead.ReadyForTests(a) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(ahead.ReadyForTests(a));
  dir.Write("a/new.jpg");
  const std::size_t before = ahead.ListedHere();
  const auto listing = ahead.Take(a);
  EXPECT_EQ(ahead.ListedHere(), before + 1);
  std::vector<std::string> names;
  for (const ListedEntry& e : listing->entries) names.push_back(listing->CpName(e));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "c", "new.jpg", "x.jpg"}));
  ahead.Leave(a);
  ahead.Leave(root);
  ahead.EndWalk();
}

// The walk of a later type piece takes the first walk's listings, except that of a folder that
// changed since (and none once they are older than their lifetime).
TEST(FolderReadAhead, LaterPiecesTakeTheFirstWalksListingsWhileYoungAndUnchanged) {
  TempDir dir;
  for (const char* f : {"a/x.jpg", "a/b/y.png", "a/c/z.jpg", "d/w.jpg", "e/f/g/v.png"}) dir.Write(f);
  test::AgeFolders(dir.Path());
  auto wantsFor = [](std::vector<std::string> pieces) {
    auto wants = std::make_shared<ListingWants>();
    for (const auto& p : pieces) wants->pieces.emplace_back(p);
    wants->pieceTexts = std::make_shared<std::vector<std::string>>(std::move(pieces));
    return wants;
  };
  auto kept = std::make_shared<KeptListings>(1u << 20);
  {
    FolderReadAhead first(wantsFor({"*.jpg", "*.png"}), 3, kept, true);
    ASSERT_EQ(Walk(first, dir.Path()).size(), 8u);
    EXPECT_EQ(first.TakenKept(), 0u);
  }
  dir.Write("d/new.png");
  for (const int lifetimeMs : {60'000, 0}) {
    SCOPED_TRACE(lifetimeMs);
    SetListingLifetimeForTests(std::chrono::milliseconds(lifetimeMs));
    FolderReadAhead later(wantsFor({"*.png"}), 3, kept, false);
    std::vector<std::string> pngs;
    ASSERT_EQ(Walk(later, dir.Path(), &pngs).size(), 8u);
    EXPECT_EQ(later.TakenKept(), lifetimeMs ? 7u : 0u);
    EXPECT_EQ(pngs, (std::vector<std::string>{"y.png", "new.png", "v.png"}));
  }
  SetListingLifetimeForTests(kListingLifetime);
}

// A listing read ahead is used only while it is young: past that, whatever changed in the
// folder's files shows, even where the folder's own time did not move (a file's size or times).
TEST(FolderReadAhead, AListingOlderThanItsLifetimeIsReadAgain) {
  TempDir dir;
  dir.Write("a/x.jpg", "12345");
  test::AgeFolders(dir.Path());
  for (const int lifetimeMs : {0, 60'000}) {
    SCOPED_TRACE(lifetimeMs);
    SetListingLifetimeForTests(std::chrono::milliseconds(lifetimeMs));
    ASSERT_EQ(truncate((dir / "a/x.jpg").c_str(), 5), 0);
    auto wants = std::make_shared<ListingWants>();
    wants->pieces = {NamePattern("*.jpg")};
    wants->stat = true;
    FolderReadAhead ahead(wants, 2);
    auto root = ahead.BeginWalk(dir.Path());
    ASSERT_TRUE(ahead.Take(root));
    auto a = ahead.Child(root, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ahead.ReadyForTests(a) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(ahead.ReadyForTests(a));
    ASSERT_EQ(truncate((dir / "a/x.jpg").c_str(), 4000), 0);
    const auto listing = ahead.Take(a);
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].size, lifetimeMs == 0 ? 4000 : 5);
    ahead.Leave(a);
    ahead.Leave(root);
    ahead.EndWalk();
  }
  SetListingLifetimeForTests(kListingLifetime);
}

}  // namespace
}  // namespace velloran
