#include "worklist/read_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/temp_dir.h"
#include "tests/worklist/aged_tree.h"

namespace velloran {
namespace {

using test::TempDir;

// Walks the whole tree below a root depth first, as the search does, and returns the folders'
// paths in the order they were taken.
std::vector<std::string> Walk(FolderReadAhead& ahead, const std::string& root, bool keepForLater) {
  std::vector<std::string> order;
  struct Step {
    FolderReadAhead::NodePtr node;
    std::size_t subdirs = 0, next = 0;
  };
  std::vector<Step> stack;
  auto enter = [&](FolderReadAhead::NodePtr node) {
    const auto listing = ahead.Take(node);
    order.push_back(listing->path);
    std::size_t subdirs = 0;
    for (const ListedEntry& e : listing->entries) subdirs += (e.flags & ListedEntry::kEnter) != 0;
    stack.push_back({std::move(node), subdirs, 0});
  };
  enter(ahead.BeginWalk(root, keepForLater));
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

TEST(FolderReadAhead, DepthFirstOnceForAllPiecesAndAgainWhereAFolderChanged) {
  TempDir dir;
  for (const char* f : {"a/x.jpg", "a/b/y.png", "a/c/z.jpg", "d/w.jpg", "e/f/g/v.jpg"}) dir.Write(f);
  // Folders changed a moment ago are never trusted from a listing; these have not changed for a while.
  test::AgeFolders(dir.Path());
  ListingWants wants;
  wants.pieces = {NamePattern("*.jpg"), NamePattern("*.png")};
  FolderReadAhead ahead(wants, 3);
  const std::vector<std::string> first = Walk(ahead, dir.Path(), true);
  // The order of the subfolders is the file system's; depth first means every folder's own
  // subfolders follow it before the next one at its level.
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[0], dir.Path());
  for (std::size_t i = 1; i < first.size(); ++i) {
    const std::string parent = first[i].substr(0, first[i].rfind('/'));
    bool open = false;  // the parent was taken, and none of its later siblings' subtrees since
    for (std::size_t j = i; j-- > 0;) {
      if (first[j] == parent) {
        open = true;
        break;
      }
      EXPECT_EQ(first[j].rfind(parent + "/", 0), 0u) << first[j] << " between " << parent << " and " << first[i];
    }
    EXPECT_TRUE(open) << first[i];
  }
  EXPECT_EQ(ahead.TakenKept(), 0u);

  // The second piece takes every folder from the kept listings, except the one that changed.
  dir.Write("d/new.jpg");
  const std::size_t listedBefore = ahead.ListedHere();
  const std::vector<std::string> second = Walk(ahead, dir.Path(), false);
  EXPECT_EQ(second, first);
  EXPECT_EQ(ahead.TakenKept(), 7u);
  EXPECT_EQ(ahead.ListedHere(), listedBefore + 1);

  // Nothing is kept after the last piece: a third walk reads everything again.
  Walk(ahead, dir.Path(), false);
  EXPECT_EQ(ahead.TakenKept(), 7u);
}

}  // namespace
}  // namespace velloran
