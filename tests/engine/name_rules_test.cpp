/*
 * Checks how old paths become new ones under the replace, delete, insert and extension rules. A
 * settings object is built from field texts or filled by hand, then passed to the path builders,
 * which read the rule from it and also move its counters. Results therefore depend on how often,
 * and in what order, the same object was used. The table rows serve twice: against literal
 * expected paths, and to compare a run taken up midway with one made from the start. Number and
 * counter-token parsing are tested separately at the end.
 */
#include "engine/name_rules.h"

#include "engine/batch_run.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/codepage.h"

namespace velloran {
namespace {

struct Step {
  std::string oldPath;
  std::string expected;
};

// Rows fill this by position, so the order of the string members must match the table. Numbers
// stay text, as typed into a field, so that bad input such as "x" goes through the real parsing.
struct RunCase {
  const char* title;
  NameOperation op;
  std::string what, with, delPos, delNum, insPos, insText, oldExt, newExt;
  std::vector<Step> steps;  // entries of one run, in order
};

RunSettings SettingsFor(const RunCase& c) {
  RunSettings s = TakeRunSettings(
      NameFieldTexts{c.what, c.with, c.delPos, c.delNum, c.insPos, c.insText, c.oldExt, c.newExt});
  // Fixed texts replace the run's own date and time, so the expected names do not depend on the
  // clock.
  s.dateText = "20080505";
  s.timeText = "1505";
  return s;
}

using Op = NameOperation;

// An entry uses up a number even when nothing matches: in the first row DSC_0002 takes 11 unseen,
// so the third file gets 12. Steps therefore cannot be reordered or dropped without changing the
// later names.
const RunCase kRuns[] = {
    {"replace with dir and counter", Op::Replace, "IMG_", "<dir>_<10>_", "", "", "", "", "", "",
     {{"/Photos/Trip/IMG_0001.JPG", "/Photos/Trip/Trip_10_0001.JPG"},
      {"/Photos/Trip/DSC_0002.JPG", "/Photos/Trip/DSC_0002.JPG"},
      {"/Photos/Trip/img_0003.jpg", "/Photos/Trip/Trip_12_0003.jpg"}}},
    {"first-dot name and date", Op::Replace, "<file>", "<date>-<1>", "", "", "", "", "", "",
     {{"/Photos/Trip/IMG_0001.JPG", "/Photos/Trip/20080505-1.JPG"},
      {"/a/x.y.jpg", "/a/20080505-2.y.jpg"},
      {"/a/README", "/a/README"},
      {"/a/z.jpg", "/a/20080505-4.jpg"}}},
    {"leading zeros dropped", Op::Replace, "<file>", "P<007>", "", "", "", "", "", "",
     {{"/a/b.jpg", "/a/P7.jpg"}, {"/a/c.jpg", "/a/P8.jpg"}}},
    {"counter wraps past the largest number", Op::Replace, "a", "<2147483647>", "", "", "", "", "", "",
     {{"/d/a.jpg", "/d/2147483647.jpg"}, {"/d/a.jpg", "/d/-2147483648.jpg"}}},
    {"empty result keeps the stem", Op::Replace, "abc", "", "", "", "", "", "", "",
     {{"/a/abc.jpg", "/a/abc.jpg"}}},
    {"only the first bracket number counts", Op::Replace, "x", "<10>-<20>", "", "", "", "", "", "",
     {{"/a/x.jpg", "/a/10-<20>.jpg"}}},
    {"variables in capitals, token twice", Op::Replace, "<FILE>", "<DIR><5>_<5>", "", "", "", "", "", "",
     {{"/p/q/a.jpg", "/p/q/q5_5.jpg"}}},
    {"delete", Op::Delete, "", "", "1", "4", "", "", "", "",
     {{"/a/IMG_0001.jpg", "/a/0001.jpg"}, {"/a/IMG.jpg", "/a/.jpg"}}},
    {"delete past the end", Op::Delete, "", "", "20", "3", "", "", "", "",
     {{"/a/IMG_0001.jpg", "/a/IMG_0001.jpg"}}},
    {"delete with bad numbers is off", Op::Delete, "", "", "-1", "x", "", "", "", "",
     {{"/a/IMG_0001.jpg", "/a/IMG_0001.jpg"}}},
    {"insert at 0", Op::Insert, "", "", "", "", "0", "<time>_", "", "", {{"/a/0001.jpg", "/a/1505_0001.jpg"}}},
    {"insert at 1", Op::Insert, "", "", "", "", "1", "<time>_", "", "", {{"/a/0001.jpg", "/a/1505_0001.jpg"}}},
    {"insert at 2", Op::Insert, "", "", "", "", "2", "<time>_", "", "", {{"/a/0001.jpg", "/a/01505_001.jpg"}}},
    {"insert at 99", Op::Insert, "", "", "", "", "99", "<time>_", "", "", {{"/a/0001.jpg", "/a/00011505_.jpg"}}},
    {"insert empty dir name at the root", Op::Insert, "", "", "", "", "0", "<dir>", "", "",
     {{"/x.jpg", "/x.jpg"}}},
    {"extension change", Op::None, "", "", "", "", "", "", ".jpg", ".jpeg", {{"/a/b.JPG", "/a/b.jpeg"}}},
    {"extension change wins over the name operation", Op::Replace, "IMG_", "P", "", "", "", "", ".jpg", ".png",
     {{"/a/IMG_1.JPG", "/a/IMG_1.png"}}},
    {"extension change rewrites the folder part", Op::None, "", "", "", "", "", "", ".jpg", ".png",
     {{"/img.jpg.d/a.jpg", "/img.png.d/a.png"}}},
    {"no radio button", Op::None, "IMG_", "P", "", "", "", "", "", "", {{"/a/IMG_1.jpg", "/a/IMG_1.jpg"}}},
};

TEST(NameRules, RunsOfTheRuleTable) {
  for (const RunCase& c : kRuns) {
    SCOPED_TRACE(c.title);
    // One object serves all steps of a row because the counters live in it; a fresh one per step
    // would restart each entry at the first number.
    RunSettings s = SettingsFor(c);
    for (const Step& step : c.steps) EXPECT_EQ(BuildNewPath(step.oldPath, s, c.op), step.expected);
  }
}

// Workers take up a list in the middle: the counters moved on by k entries give entry k the name a
// run through the whole list gives it, in every rule of the table, files and folders alike.
TEST(NameRules, TakingUpTheListAtAnyEntryGivesTheSameNames) {
  for (const RunCase& c : kRuns) {
    SCOPED_TRACE(c.title);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      // The file and folder forms each need their own copy, since a build moves the counter in the
      // object it is given.
      RunSettings through = SettingsFor(c), through2 = SettingsFor(c);
      for (std::size_t i = 0; i < k; ++i) {
        (void)BuildNewPath(c.steps[i].oldPath, through, c.op);
        (void)BuildNewDirPath(c.steps[i].oldPath, through2, c.op);
      }
      RunSettings takenUp = SettingsFor(c), takenUp2 = SettingsFor(c);
      // Skipping needs only the count k, not the paths, because matching plays no part in
      // counting: in the first row, 10 moved on by 2 gives the third entry its 12.
      AdvanceCounters(takenUp, c.op, k);
      AdvanceCounters(takenUp2, c.op, k);
      EXPECT_EQ(BuildNewPath(c.steps[k].oldPath, takenUp, c.op), BuildNewPath(c.steps[k].oldPath, through, c.op));
      EXPECT_EQ(BuildNewDirPath(c.steps[k].oldPath, takenUp2, c.op),
                BuildNewDirPath(c.steps[k].oldPath, through2, c.op));
    }
  }
  RunCase insert{"", Op::Insert, "", "", "", "", "0", "<2147483640>_", "", "", {}};
  RunSettings s = SettingsFor(insert);
  // 2147483640 + 10 is 2147483650, three past the largest int, which wraps to -2147483646.
  AdvanceCounters(s, Op::Insert, 10);
  EXPECT_EQ(BuildNewPath("/d/a.jpg", s, Op::Insert), "/d/-2147483646_a.jpg");
}

TEST(NameRules, EachFieldHasItsOwnCounter) {
  RunCase c{"", Op::Replace, "a", "<10>", "", "", "", "<3>", "", "", {}};
  RunSettings s = SettingsFor(c);
  EXPECT_EQ(BuildNewPath("/d/a.jpg", s, Op::Replace), "/d/10.jpg");
  EXPECT_EQ(BuildNewPath("/d/a.jpg", s, Op::Replace), "/d/11.jpg");
  EXPECT_EQ(s.insertCounter.next, 3);  // insert was not applied
  // The extension change still moves the counter of the operation in use.
  s.oldExt = ".jpg";
  s.newExt = ".png";
  EXPECT_EQ(BuildNewPath("/d/a.jpg", s, Op::Replace), "/d/a.png");
  // Starting at 10, three builds leave 13, although the last one's name shows no number.
  EXPECT_EQ(s.replaceCounter.next, 13);
}

TEST(NameRules, PositionsCountBytesAndPatternsRespectCharacters) {
  const std::string zhao = CpText("照");
  const std::string pian = CpText("片");
  ASSERT_EQ(zhao.size(), 2u);
  RunSettings s;
  // Positions start at 1, so this removes bytes 1 and 2, exactly the first two-byte character.
  s.deletePos = 1;
  s.deleteCount = 2;
  EXPECT_EQ(BuildNewPath("/a/" + zhao + pian + ".jpg", s, Op::Delete), "/a/" + pian + ".jpg");
  // The text goes in before byte 3, which is the boundary between the two characters.
  s.insertPos = 3;
  s.insertText = "_";
  EXPECT_EQ(BuildNewPath("/a/" + zhao + pian + ".jpg", s, Op::Insert), "/a/" + zhao + "_" + pian + ".jpg");
  // 0x81 0x41 is one character whose second byte is 'A': a replace of "a" must not touch it.
  RunSettings r;
  r.replaceWhat = "a";
  r.replaceWith = "b";
  // The literal is split because a hex escape takes in every hex digit after it, and the "a" would
  // become part of \x41.
  EXPECT_EQ(BuildNewPath("/d/\x81\x41" "a.jpg", r, Op::Replace), "/d/\x81\x41" "b.jpg");
  EXPECT_EQ(BuildNewPath("/d/\x81\x61.jpg", r, Op::Replace), "/d/\x81\x61.jpg");
}

// The same rule gives "bAa" for a folder and "bbb" for a file stem: the file form replaces every
// occurrence and ignores case.
TEST(NameRules, DirectoryFormIsFirstOccurrenceAndCaseSensitive) {
  RunSettings s;
  s.replaceWhat = "a";
  s.replaceWith = "b";
  EXPECT_EQ(BuildNewDirPath("/p/aAa", s, Op::Replace), "/p/bAa");
  EXPECT_EQ(BuildNewPath("/p/aAa.txt", s, Op::Replace), "/p/bbb.txt");

  RunSettings img;
  img.replaceWhat = "<dir>";
  img.replaceWith = "img<1>";
  // Settings filled by hand have no counter until the replacement text is scanned; here that finds
  // <1>.
  img.replaceCounter = ScanCounterToken(img.replaceWith);
  // For a folder, <dir> stands for its own name, so "x" is matched whole and replaced.
  EXPECT_EQ(BuildNewDirPath("/p/x", img, Op::Replace), "/p/img1");
  EXPECT_EQ(BuildNewDirPath("/p/y", img, Op::Replace), "/p/img2");

  RunSettings file;
  file.replaceWhat = "<file>";  // no variable for directories
  file.replaceWith = "z";
  EXPECT_EQ(BuildNewDirPath("/p/a.b", file, Op::Replace), "/p/a.b");
  EXPECT_EQ(BuildNewDirPath("relative", file, Op::Replace), "relative");

  RunSettings ins;
  ins.insertPos = 0;
  ins.insertText = "N_";
  EXPECT_EQ(BuildNewDirPath("/p/", ins, Op::Insert), "/p/N_");  // empty name: insert text alone
  RunSettings del;
  del.deletePos = 1;
  del.deleteCount = 9;
  // Nine bytes from position 1 would remove all of "abc". The file form differs: in the table,
  // deleting all of "IMG" leaves ".jpg".
  EXPECT_EQ(BuildNewDirPath("/p/abc", del, Op::Delete), "/p/abc");  // an empty result keeps the name
}

// -1 is the answer for text that is no number. Leading spaces, a sign and the hex prefixes $, x
// and 0x are accepted; trailing characters, tabs and values outside the int range are not.
TEST(NameRules, ParseNumberForms) {
  const std::pair<const char*, int> cases[] = {
      {"", -1},        {"12", 12},         {"  7", 7},          {"-3", -3},          {"+4", 4},
      {"$1F", 31},     {"x10", 16},        {"0x10", 16},        {"-$10", -16},       {"007", 7},
      {"12a", -1},     {"7 ", -1},         {"\t7", -1},         {"$", -1},           {"0x", -1},
      {"-", -1},       {"2147483647", 2147483647}, {"2147483648", -1}, {"-2147483648", INT32_MIN},
      {"$80000000", -1}, {"1.5", -1},      {"\xA3\xB1", -1},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseNumber(text), expected);
  }
}

// The scan takes the first bracket pair that holds a usable number and passes over others, such as
// <dir>, <> and <-1>. The token keeps its literal spelling, inner space included, while next holds
// the parsed value: <$A> gives 10.
TEST(NameRules, ScanCounterTokenEdges) {
  struct Case {
    const char* text;
    bool present;
    const char* token;
    int next;
  };
  const Case cases[] = {
      {"img<10>", true, "<10>", 10},   {"<0>", true, "<0>", 0},       {"<dir><3>", true, "<3>", 3},
      {"a>b<5>", true, "<5>", 5},      {"<abc", false, "", 0},        {"<-1><2>", true, "<2>", 2},
      {"<>x<4>", true, "<4>", 4},      {"<10>-<20>", true, "<10>", 10}, {"plain", false, "", 0},
      {"< 8>", true, "< 8>", 8},       {"<$A>", true, "<$A>", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CounterToken t = ScanCounterToken(c.text);
    EXPECT_EQ(t.present, c.present);
    // Without a token the other two members are left unchecked, so the "" and 0 in those rows are
    // only fillers.
    if (c.present) {
      EXPECT_EQ(t.token, c.token);
      EXPECT_EQ(t.next, c.next);
    }
  }
}

}  // namespace
}  // namespace velloran
