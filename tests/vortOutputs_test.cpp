// vort flow's output formats and consistency masks as a user runs them: the
// names and bytes for one pair and for a sequence (whose files equal separate
// runs), and the usage errors of the format options.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "programRun.h"
#include "vort/COpticFlowPart.h"
#include "vort/FlowFormats.h"

namespace {

// Runs the program at VORT_COMMAND in a scratch folder and judges it by exit status, printed text,
// folder listing and file bytes. The first test checks that rejected options leave the folder as
// it was. The second takes one two-way .flo run as its base, encodes those flows through
// NFlowFormats into reference files, and holds later runs to them. The third holds a sequence run
// to separate runs on its pairs. Every test has its own ScratchDir, so the tests share no files.
ProgramRun runVort(const std::string& dir, const std::string& arguments) {
  return runProgramFile(VORT_COMMAND, dir, arguments);
}

CTensor<float> readFlo(const std::string& path) {
  CTensor<float> flow;
  COpticFlow::readMiddlebury(path.c_str(), flow);
  return flow;
}

}  // namespace

TEST(VortOutputs, formatUsageErrorsExitTwoWithOneLine) {
  ScratchDir dir;
  writeFile(dir / "a.ppm", texturedPPM(8, 6));
  writeFile(dir / "b.ppm", texturedPPM(8, 6, 1.0));
  // clang-format off
  const std::pair<const char*, const char*> cases[] = {
      {"--format bmp",                  "--format: unknown format 'bmp' (flo, kitti, xy-jpg or xy-png)"},
      {"--format",                      "--format needs a value"},
      {"--bound 5",                     "--bound is for --format xy-jpg or xy-png"},
      {"--format kitti --bound 5",      "--bound is for --format xy-jpg or xy-png"},
      {"--format xy-png --bound 0",     "--bound: '0' is not a positive finite number"},
      {"--format xy-jpg --bound=-2",    "--bound: '-2' is not a positive finite number"},
      {"--format xy-jpg --bound inf",   "--bound: 'inf' is not a positive finite number"},
      {"--format xy-jpg --bound 2x",    "--bound: '2x' is not a number"},
      {"--consistency=yes",             "--consistency takes no value"},
      {"-o f.jpg",                      "-o: the flow file name must end in .flo, or .png for KITTI's format: 'f.jpg'"},
      {"-o f.png --format flo",         "-o: with --format flo the name must end in .flo: 'f.png'"},
      {"-o f.flo --format kitti",       "-o: with --format kitti the name must end in .png: 'f.flo'"},
      {"-o f.png --format xy-jpg",      "-o: with --format xy-jpg the name must end in .jpg or .jpeg: 'f.png'"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Two readable frames come first, so the options under test are the only reason to fail.
    const ProgramRun run = runVort(dir.path(), std::string("flow a.ppm b.ppm ") + c.first);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // The whole of stderr is compared, so a second line or a changed hint fails too.
    EXPECT_EQ(run.err, std::string("vort flow: ") + c.second + "; see 'vort flow --help'\n");
  }
  // One listing after the loop is enough, since nothing in the loop removes a file that a rejected
  // run might leave.
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"a.ppm", "b.ppm"}));
}

// One pair: the files of each format hold the .flo run's flows in their
// encodings, the masks are the library's masks of those flows, and -o names
// the flow file (FILE.png alone means kitti).
TEST(VortOutputs, onePairWritesEveryFormatOfTheSameFlow) {
  ScratchDir dir;
  writeFile(dir / "a.ppm", texturedPPM(48, 40));
  writeFile(dir / "b.ppm", texturedPPM(48, 40, 1.5));
  fs::create_directories(dir / "ref");
  fs::create_directories(dir / "out");
  // With --backward the second file takes its name from -o, with _bw before the extension:
  // ref/f.flo gives ref/f_bw.flo. All references below derive from these two files, hence the
  // ASSERT.
  ASSERT_EQ(runVort(dir.path(), "flow a.ppm b.ppm --backward -o ref/f.flo").status, 0);
  const CTensor<float> forward = readFlo(dir / "ref/f.flo"), backward = readFlo(dir / "ref/f_bw.flo");
  NFlowFormats::writeKitti(forward, dir / "ref/k.png");
  NFlowFormats::writeKitti(backward, dir / "ref/k_bw.png");
  // The order of the arguments decides whose mask results: the flow being judged comes first, the
  // opposite one second.
  NFlowFormats::writeGreyPNG(NFlowFormats::consistency(forward, backward), dir / "ref/m.png");
  NFlowFormats::writeGreyPNG(NFlowFormats::consistency(backward, forward), dir / "ref/m_bw.png");
  // The second argument picks the component, 0 for x and 1 for y. The bound 5.0 must match the
  // --bound 5 case below.
  NFlowFormats::writeGreyPNG(NFlowFormats::xyImage(forward, 0, 5.0), dir / "ref/x.png");
  NFlowFormats::writeGreyPNG(NFlowFormats::xyImage(backward, 1, 5.0), dir / "ref/y_bw.png");
  // 20.0 stands for the default bound, as the xy-jpg case that reads this file passes no --bound.
  NFlowFormats::writeGreyJPEG(NFlowFormats::xyImage(forward, 1, 20.0), dir / "ref/y.jpg");

  // Taken once the references exist, so that they count as inputs in each case's listing.
  const std::set<std::string> inputs = filesIn(dir.path());
  struct Case {
    const char* arguments;
    // An empty reference means that the file must exist but its bytes are not compared.
    std::vector<std::pair<std::string, std::string>> files;  // written, reference
  };
  // The cases with --consistency leave out --backward and still expect the backward files.
  const Case cases[] = {
      {"--consistency --format kitti",
       {{"a_flow.png", "ref/k.png"}, {"a_bw_flow.png", "ref/k_bw.png"},
        {"a_consistent.png", "ref/m.png"}, {"a_bw_consistent.png", "ref/m_bw.png"}}},
      {"-o out/k.png --backward", {{"out/k.png", "ref/k.png"}, {"out/k_bw.png", "ref/k_bw.png"}}},
      {"-o out/f.flo --consistency",
       {{"out/f.flo", "ref/f.flo"}, {"out/f_bw.flo", "ref/f_bw.flo"},
        {"out/f_consistent.png", "ref/m.png"}, {"out/f_bw_consistent.png", "ref/m_bw.png"}}},
      {"--format xy-png --bound 5 -o out/p.png --backward",
       {{"out/p_x.png", "ref/x.png"}, {"out/p_bw_y.png", "ref/y_bw.png"},
        {"out/p_y.png", ""}, {"out/p_bw_x.png", ""}}},
      {"--format xy-jpg", {{"a_y.jpg", "ref/y.jpg"}, {"a_x.jpg", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = runVort(dir.path(), std::string("flow a.ppm b.ppm ") + c.arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    // Starts afresh from the inputs, so the comparison below catches both a missing and an extra
    // file.
    std::set<std::string> expected = inputs;
    for (const auto& file : c.files) {
      expected.insert(file.first);
      if (!file.second.empty()) {
        EXPECT_EQ(readFile(dir / file.first), readFile(dir / file.second)) << file.first;
      }
    }
    EXPECT_EQ(filesIn(dir.path()), expected);
    // Leftovers would break the exact listing of the next case.
    for (const auto& file : c.files) fs::remove(dir / file.first);
  }
}

// A sequence writes, per pair, the files a separate run on the pair writes,
// in every format, masks included.
TEST(VortOutputs, sequenceFilesEqualSeparateRuns) {
  ScratchDir dir;
  // Shifts of 0, 1.2 and 2.4 give both pairs the same step of 1.2.
  for (int i = 0; i < 3; ++i)
    writeFile(dir / ("f" + std::to_string(i) + ".ppm"), texturedPPM(40, 32, 1.2 * i));
  for (const char* format : {"kitti", "xy-jpg"}) {
    SCOPED_TRACE(format);
    // Only the separate runs' folder is made here; the sequence run has to create seq itself.
    fs::create_directories(dir / "one");
    const std::string options = std::string(" --consistency --format ") + format;
    ASSERT_EQ(runVort(dir.path(), "flow --sequence f0.ppm f1.ppm f2.ppm -o seq" + options).status,
              0);
    const std::string ext = std::string(format) == "kitti" ? ".png" : ".jpg";
    std::set<std::string> expected;
    for (int i = 0; i < 2; ++i) {
      const std::string f = "f" + std::to_string(i), g = "f" + std::to_string(i + 1);
      ASSERT_EQ(runVort(dir.path(), "flow " + f + ".ppm " + g + ".ppm -o one/" + f + ext +
                                        options)
                    .status,
                0);
      // First the suffix in seq, then the suffix in one.
      std::vector<std::pair<std::string, std::string>> pairs = {
          {"_consistent.png", "_consistent.png"}, {"_bw_consistent.png", "_bw_consistent.png"}};
      // Only kitti's flow names differ: the sequence writes f0_flow.png, while -o one/f0.png is
      // taken literally and gives f0.png and f0_bw.png.
      if (ext == ".png")
        pairs.insert(pairs.end(), {{"_flow.png", ".png"}, {"_bw_flow.png", "_bw.png"}});
      else
        for (const char* s : {"_x.jpg", "_y.jpg", "_bw_x.jpg", "_bw_y.jpg"}) pairs.push_back({s, s});
      for (const auto& p : pairs) {
        expected.insert(f + p.first);
        EXPECT_EQ(readFile(dir / ("seq/" + f + p.first)), readFile(dir / ("one/" + f + p.second)))
            << f + p.first;
      }
    }
    // For kitti this is 2 pairs of 4 files, 8 in all; for xy-jpg 2 of 6, so 12. No name starts
    // with f2, which begins no pair.
    EXPECT_EQ(filesIn(dir / "seq"), expected);
    // Both formats write masks under the same names, so old ones could hide a mask the next run
    // failed to write.
    fs::remove_all(dir / "seq");
    fs::remove_all(dir / "one");
  }
}
