// The batch plan: outputs named before anything is touched, and what stands
// in the way of a selection.
#include "batch/BatchPlan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "batch/BatchCommands.h"

namespace {

class PlanFolder {
 public:
  PlanFolder() {
    char pattern[] = "/tmp/zelk-plan-XXXXXX";
    m_path = mkdtemp(pattern);
    m_previous.resize(4096);
    if (getcwd(m_previous.data(), m_previous.size()) == nullptr) m_previous = "/";
    m_previous.resize(m_previous.find('\0'));
    EXPECT_EQ(chdir(m_path.c_str()), 0);
  }
  ~PlanFolder() {
    EXPECT_EQ(chdir(m_previous.c_str()), 0);
    EXPECT_EQ(std::system(("rm -rf '" + m_path + "'").c_str()), 0);
  }
  static void Touch(const std::string& name) {
    FILE* file = std::fopen(name.c_str(), "w");
    ASSERT_NE(file, nullptr) << name;
    std::fputs("x", file);
    std::fclose(file);
  }

 private:
  std::string m_path;
  std::string m_previous;
};

ConversionSettings NextToSources() {
  ConversionSettings settings;
  settings.SetDefaults();
  settings.DstFolderAsSame = 1;
  return settings;
}

constexpr int kConvert = -1;
constexpr int kExportPng = 2;

struct PlanCase {
  const char* label;
  std::vector<std::string> existing;  // files made first ("dir/" makes a folder)
  std::vector<std::string> selected;
  int format;
  PlanVerdict verdict;
  int entry;  // the entry in the way
  int other;
};

class PlanVerdictTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanVerdictTest, FindsWhatStandsInTheWay) {
  const PlanCase& c = GetParam();
  PlanFolder folder;
  for (const std::string& name : c.existing) {
    if (name.back() == '/')
      ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    else
      PlanFolder::Touch(name);
  }
  const CBatchPlan plan = CBatchPlan::Make(CSelectedNames(c.selected), NextToSources(), c.format);
  const PlanConflict conflict = plan.FirstConflict();
  EXPECT_EQ(conflict.kind, c.verdict);
  EXPECT_EQ(conflict.entry, c.entry);
  EXPECT_EQ(conflict.other, c.other);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, PlanVerdictTest,
    ::testing::Values(
        PlanCase{"Fine", {"a.png", "b.kap", "a.zelk"}, {"a.png", "b.kap"}, kConvert, PlanVerdict::Ok, -1, -1},
        PlanCase{"ZelkWithItsSource", {"a.kap", "a.zelk"}, {"a.kap", "a.zelk"}, kConvert,
                 PlanVerdict::ReplacesInput, 0, 1},
        PlanCase{"ZelkAlone", {"a.zelk"}, {"a.zelk"}, kConvert, PlanVerdict::ReplacesInput, 0, 0},
        PlanCase{"SourceOfAnotherOutput", {"a.png", "a.zelk"}, {"a.zelk", "a.png"}, kExportPng,
                 PlanVerdict::ReplacesInput, 0, 1},
        PlanCase{"TwoExportsToOneName", {"c_2.KAP", "c_2.zelk"}, {"c_2.KAP", "c_2.zelk"}, kExportPng,
                 PlanVerdict::WrittenTwice, 1, 0},
        PlanCase{"OwnFormat", {"p.png"}, {"p.png"}, kExportPng, PlanVerdict::ReplacesInput, 0, 0},
        // A repeat is taken once; folders and missing names are no inputs.
        PlanCase{"RepeatAndFolders", {"a.png", "d/"}, {"a.png", "./a.png", "d", "gone.png"}, kConvert,
                 PlanVerdict::Ok, -1, -1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BatchPlan, NamesOutputsAndStates) {
  PlanFolder folder;
  for (const char* name : {"a.png", "b.png", "b.zelk"}) PlanFolder::Touch(name);
  ASSERT_EQ(mkdir("out", 0755), 0);
  ConversionSettings settings = NextToSources();
  settings.DstFolderAsSame = 0;
  settings.DstFolder = "out/";
  const CBatchPlan plan = CBatchPlan::Make(CSelectedNames({"a.png", "a.png", "sub"}), settings, kConvert);
  ASSERT_EQ(plan.Entries().size(), 3u);
  EXPECT_EQ(plan.Entry(0).output, "out/a.zelk");
  EXPECT_EQ(plan.Entry(0).state, PlanEntryState::Take);
  EXPECT_EQ(plan.Entry(1).state, PlanEntryState::Repeat);
  EXPECT_EQ(plan.Entry(2).state, PlanEntryState::NotAFile);
  EXPECT_EQ(plan.TakenCount(), 1);
  EXPECT_FALSE(plan.DestinationMissing());

  settings.DstFolder = "missing/";
  EXPECT_EQ(CBatchPlan::Make(CSelectedNames({"a.png"}), settings, kConvert).Verdict(),
            PlanVerdict::DestinationMissing);
}

TEST(BatchPlan, KeepsTheSourceAsTheOneWriterOfAnOutput) {
  PlanFolder folder;
  for (const char* name : {"a.kap", "a.zelk", "c.bmp", "c.png"}) PlanFolder::Touch(name);
  // The ZELK file comes first, yet the chart it was made from writes it.
  CBatchPlan plan = CBatchPlan::Make(CSelectedNames({"a.zelk", "a.kap", "c.bmp", "c.png"}), NextToSources(),
                                     kConvert);
  EXPECT_EQ(plan.KeepOneWriterPerOutput(), (std::vector<int>{0, 3}));
  EXPECT_EQ(plan.Entry(0).state, PlanEntryState::WrittenTwice);
  EXPECT_EQ(plan.Entry(0).writtenBy, 1);
  EXPECT_EQ(plan.Entry(3).writtenBy, 2);
  // With a.zelk no longer an input, the chart's output only replaces an
  // existing file.
  EXPECT_EQ(plan.Verdict(), PlanVerdict::Ok);
  EXPECT_EQ(plan.Replacements(false), std::vector<int>{});
  EXPECT_EQ(plan.Replacements(true), std::vector<int>{1});
  plan.Decline(1);
  EXPECT_EQ(plan.TakenCount(), 1);
}

// One file under several names - a symbolic link, a hard link, a link in
// another folder - is done once, by its first entry, to the output named
// after that entry; each other name is a Repeat that points at it.
TEST(BatchPlan, MergesTheNamesOfOneFile) {
  PlanFolder folder;
  for (const char* name : {"a.jpg", "d.jpg"}) PlanFolder::Touch(name);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(mkdir("out", 0755), 0);
  ASSERT_EQ(symlink("a.jpg", "b.jpg"), 0);
  ASSERT_EQ(link("a.jpg", "c.jpg"), 0);
  ASSERT_EQ(symlink("../a.jpg", "sub/s.jpg"), 0);
  ConversionSettings settings = NextToSources();
  settings.DstFolderAsSame = 0;
  settings.DstFolder = "out/";
  const CBatchPlan plan =
      CBatchPlan::Make(CSelectedNames({"a.jpg", "b.jpg", "d.jpg", "c.jpg", "sub/s.jpg"}), settings, kConvert);
  const std::vector<PlanEntryState> states = {PlanEntryState::Take, PlanEntryState::Repeat, PlanEntryState::Take,
                                              PlanEntryState::Repeat, PlanEntryState::Repeat};
  const std::vector<int> sameFileAs = {-1, 0, -1, 0, 0};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(plan.Entry(i).input);
    EXPECT_EQ(plan.Entry(i).state, states[size_t(i)]);
    EXPECT_EQ(plan.Entry(i).sameFileAs, sameFileAs[size_t(i)]);
  }
  EXPECT_EQ(plan.Entry(0).output, "out/a.zelk");
  EXPECT_EQ(plan.TakenCount(), 2);
  EXPECT_EQ(plan.Verdict(), PlanVerdict::Ok);

  // Next to the sources, the first name given names the one output.
  const CBatchPlan here = CBatchPlan::Make(CSelectedNames({"c.jpg", "a.jpg"}), NextToSources(), kConvert);
  EXPECT_EQ(here.Entry(0).state, PlanEntryState::Take);
  EXPECT_EQ(here.Entry(0).output, "c.zelk");
  EXPECT_EQ(here.Entry(1).state, PlanEntryState::Repeat);
  EXPECT_EQ(here.Entry(1).sameFileAs, 0);
}

// An output that is an input through a link would replace it as surely as
// one named like it; the test the plan makes is the one commands without a
// plan use.
TEST(BatchPlan, AnOutputLinkedToAnInputReplacesIt) {
  PlanFolder folder;
  for (const char* name : {"a.jpg", "e.png", "m.zelk"}) PlanFolder::Touch(name);
  ASSERT_EQ(symlink("a.jpg", "e.zelk"), 0);
  ASSERT_EQ(link("m.zelk", "hard.zelk"), 0);
  ASSERT_EQ(symlink("m.zelk", "soft.zelk"), 0);
  const CBatchPlan plan = CBatchPlan::Make(CSelectedNames({"a.jpg", "e.png"}), NextToSources(), kConvert);
  const PlanConflict conflict = plan.FirstConflict();
  EXPECT_EQ(conflict.kind, PlanVerdict::ReplacesInput);
  EXPECT_EQ(conflict.entry, 1);
  EXPECT_EQ(conflict.other, 0);
  const std::vector<int> groups = plan.Groups();
  EXPECT_EQ(groups[0], groups[1]);

  struct {
    const char* output;
    bool replaces;
  } const cases[] = {
      {"m.zelk", true},        {"./m.zelk", true},  {"soft.zelk", true}, {"hard.zelk", true},
      {"other.zelk", false},   {"e.zelk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WouldReplaceInput(c.output, {"m.zelk"}), c.replaces) << c.output;
  // The input named through a link is the file written by its own name.
  EXPECT_TRUE(WouldReplaceInput("m.zelk", {"soft.zelk"}));
}

TEST(BatchPlan, GroupsEntriesThatShareAFile) {
  PlanFolder folder;
  for (const char* name : {"a.png", "a.bmp", "b.png", "c.zelk", "c.kap"}) PlanFolder::Touch(name);
  const CBatchPlan plan =
      CBatchPlan::Make(CSelectedNames({"a.png", "b.png", "a.bmp", "c.zelk", "c.kap"}), NextToSources(), kConvert);
  const std::vector<int> groups = plan.Groups();
  EXPECT_EQ(groups[0], groups[2]);  // both write a.zelk
  EXPECT_NE(groups[0], groups[1]);
  EXPECT_EQ(groups[3], groups[4]);  // c.kap writes c.zelk, an input
}

}  // namespace
