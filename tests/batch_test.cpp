// The batch mode: the list file, the log lines in "aae.txt" and on standard
// output, the files of the final pass, and a bad list leaving "aae.txt" alone.
#include <regex>

#include "programRun.h"
#include "testing.h"
#include "vort/COpticFlowPart.h"
#include "vort/Driver.h"
#include "vort/vortmiddlebury.h"

namespace {

const std::regex kSeconds("[0-9.e+-]+");
constexpr int kW = 32, kH = 24;

template <class T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// data/frame10, data/frame11 (moved one pixel right) and data/flow10 (1, 0).
void writePair(const ScratchDir& dir) {
  writeFile(dir / "data/frame10.ppm", texturedPPM(kW, kH));
  writeFile(dir / "data/frame11.ppm", texturedPPM(kW, kH, 1.0));
  writeFile(dir / "data/flow10.flo", constantFlo(kW, kH, 1.0f, 0.0f));
}

// Checks the log lines (the last `timeLines` are processor times) and that
// standard output holds the same text as "aae.txt".
void expectLog(const ScratchDir& dir,
               const ProgramRun& run,
               const std::vector<std::string>& lines,
               int timeLines) {
  const std::string log = readFile(dir / "aae.txt");
  EXPECT_EQ(run.out, log);
  const std::vector<std::string> got = linesOf(log);
  ASSERT_EQ(got.size(), lines.size() + static_cast<size_t>(timeLines)) << log;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i], lines[i]) << "line " << i;
  for (size_t i = lines.size(); i < got.size(); ++i)
    EXPECT_TRUE(std::regex_match(got[i], kSeconds)) << got[i];
  // Every line ends with its end of line, the setting line after ": ".
  EXPECT_EQ(log.substr(0, 12), "0.6, 9, 3: \n");
}

// The flow of the pair as the batch mode computes it, from the test's own calls.
void flowOfPair(const ScratchDir& dir, CTensor<float>& flow) {
  CTensor<float> first, second;
  first.readFromPPM((dir / "data/frame10.ppm").c_str());
  second.readFromPPM((dir / "data/frame11.ppm").c_str());
  const float gamma = NDriver::gammaForPair(3.0f, edgeStrength(first));
  runFlow(first, second, flow, 0.6f, 9.0f, gamma);
}

TEST(BatchProgram, listExampleLogsTheErrorAndWritesFlowAndPicture) {
  ScratchDir dir;
  writePair(dir);
  writeFile(dir / "data/list.txt", "1 1\nframe10 frame11 flow10\n");
  const ProgramRun run = runProgram(dir.path(), "data/list.txt");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  CTensor<float> flow, truth;
  flowOfPair(dir, flow);
  COpticFlow::readMiddlebury((dir / "data/flow10.flo").c_str(), truth);
  const std::string error = text(COpticFlow::angularError(flow, truth));
  expectLog(
      dir, run,
      {"0.6, 9, 3: ", "data/frame10: " + error, "Average: " + error, "Best: 0.6, 9, 3: " + error},
      1);

  EXPECT_EQ(
      filesIn(dir.path()),
      (std::set<std::string>{"aae.txt", "data/list.txt", "data/frame10.ppm", "data/frame11.ppm",
                             "data/flow10.flo", "data/frame10.flo", "data/frame10VORT.ppm"}));
  // The flow file holds the flow, the picture its colour coding at factor 1.
  CTensor<float> picture(kW, kH, 3);
  COpticFlow::flowToImage(flow, picture, 1.0f);
  ASSERT_TRUE(COpticFlow::writeMiddlebury(flow, (dir / "expected.flo").c_str()));
  ASSERT_TRUE(picture.writeToPPM((dir / "expected.ppm").c_str()));
  EXPECT_TRUE(readFile(dir / "data/frame10.flo") == readFile(dir / "expected.flo"));
  EXPECT_TRUE(readFile(dir / "data/frame10VORT.ppm") == readFile(dir / "expected.ppm"));
}

TEST(BatchProgram, withoutGroundTruthTheAverageAndTheBestErrorAre0) {
  ScratchDir dir;
  writePair(dir);
  writeFile(dir / "data/list.txt", "1 0 frame10\tframe11\n\n trailing tokens");
  const ProgramRun run = runProgram(dir.path(), "data/list.txt");
  EXPECT_EQ(run.status, 0);
  expectLog(dir, run, {"0.6, 9, 3: ", "Average: 0", "Best: 0.6, 9, 3: 0"}, 1);
  EXPECT_TRUE(fs::exists(dir / "data/frame10.flo"));
  EXPECT_TRUE(fs::exists(dir / "data/frame10VORT.ppm"));
}

// 0 / 0 is NaN, which never beats the initial error 1e9.
TEST(BatchProgram, countZeroKeepsTheInitialSettingAndError) {
  ScratchDir dir;
  writeFile(dir / "data/list.txt", "0 1\n");
  const ProgramRun run = runProgram(dir.path(), "data/list.txt");
  EXPECT_EQ(run.status, 0);
  volatile float zero = 0.0f;  // the division at run time, as the program does it
  const std::string nan = text(zero / zero);
  expectLog(dir, run, {"0.6, 9, 3: ", "Average: " + nan, "Best: 0.6, 9, 3: 1e+09"}, 0);
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"aae.txt", "data/list.txt"}));
}

TEST(BatchProgram, namesStartingWithSlashStillGetTheListsFolder) {
  ScratchDir dir;
  writePair(dir);
  writeFile(dir / "data/list.txt", "1 1 /frame10 /frame11 /flow10");
  const ProgramRun run = runProgram(dir.path(), "data/list.txt");
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("data//frame10: ", 0), 0u) << lines[1];
  EXPECT_TRUE(fs::exists(dir / "data/frame10.flo"));
  EXPECT_TRUE(fs::exists(dir / "data/frame10VORT.ppm"));
}

// Every load failure: status 1, one line of explanation (from the driver or
// from a reader), nothing written, and the previous "aae.txt" untouched.
// `message` is compared word for word where the driver writes it.
struct BadListCase {
  const char* name;
  const char* list;  // content of data/list.txt; null: no list file
  const char* argument;
  const char* message;
};

// clang-format off
const BadListCase kBadListCases[] = {
    {"no list file", nullptr, "data/list.txt",
     "vortmiddlebury: list file 'data/list.txt' cannot be opened\n"},
    {"path without '/'", "1 1 frame10 frame11 flow10", "list.txt",
     "vortmiddlebury: list file 'list.txt' has no directory part, which names are taken "
     "relative to; name a list in the current folder as './list.txt'\n"},
    {"empty list", "", "data/list.txt",
     "vortmiddlebury: list file 'data/list.txt' does not begin with the number of pairs and a "
     "ground-truth flag 0 or 1\n"},
    {"count not a number", "one 1 frame10 frame11 flow10", "data/list.txt",
     "vortmiddlebury: list file 'data/list.txt' does not begin with the number of pairs and a "
     "ground-truth flag 0 or 1\n"},
    {"flag 2", "1 2 frame10 frame11 flow10", "data/list.txt",
     "vortmiddlebury: list file 'data/list.txt' does not begin with the number of pairs and a "
     "ground-truth flag 0 or 1\n"},
    {"negative count", "-1 1", "data/list.txt",
     "vortmiddlebury: list file 'data/list.txt' gives a negative number of pairs (-1)\n"},
    {"fewer names than the count", "2 1 frame10 frame11 flow10 frame10 frame11", "data/list.txt",
     "vortmiddlebury: list file 'data/list.txt' ends after 1 of the 2 pairs it announces\n"},
    {"missing frame", "2 1 frame10 frame11 flow10 frame10 frame12 flow10", "data/list.txt", ""},
    {"missing ground truth", "1 1 frame10 frame11 flow11", "data/list.txt", ""},
    {"frames of different sizes", "1 0 frame10 small", "data/list.txt",
     "vortmiddlebury: frames differ in size: 'data/frame10.ppm' is 32 x 24, 'data/small.ppm' is "
     "24 x 32 pixels\n"},
    {"ground truth of another size", "1 1 frame10 frame11 smallflow", "data/list.txt",
     "vortmiddlebury: ground truth 'data/smallflow.flo' is 24 x 32 pixels, its frame "
     "'data/frame10.ppm' is 32 x 24 pixels\n"},
    {"list is a folder", nullptr, "./data",
     "vortmiddlebury: list file './data' is a folder\n"},
    // Frame and flow under one base name: the final pass would overwrite the truth.
    {"flow output is the ground truth", "1 1 frame10 frame11 frame10", "data/list.txt",
     "vortmiddlebury: output 'data/frame10.flo' is the same file as input 'data/frame10.flo'; "
     "nothing is written\n"},
    {"picture output is a later frame", "2 0 frame10 frame11 frame11 frame10VORT",
     "data/list.txt",
     "vortmiddlebury: output 'data/frame10VORT.ppm' is the same file as input "
     "'data/frame10VORT.ppm'; nothing is written\n"},
    {"flow output reached by another path", "1 1 frame10 frame11 ../data/frame10", "data/list.txt",
     "vortmiddlebury: output 'data/frame10.flo' is the same file as input "
     "'data/../data/frame10.flo'; nothing is written\n"},
};
// clang-format on

TEST(BatchProgram, loadFailureEndsWithOneLineAndLeavesAaeUntouched) {
  for (const BadListCase& c : kBadListCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writePair(dir);
    writeFile(dir / "data/small.ppm", texturedPPM(kH, kW));
    writeFile(dir / "data/smallflow.flo", constantFlo(kH, kW, 0.0f, 0.0f));
    writeFile(dir / "data/frame10.flo", constantFlo(kW, kH, 1.0f, 0.0f));
    writeFile(dir / "data/frame10VORT.ppm", texturedPPM(kW, kH, 2.0));
    writeFile(dir / "aae.txt", "previous log\n");
    if (c.list != nullptr) {
      writeFile(dir / "data/list.txt", c.list);
      writeFile(dir / "list.txt", c.list);
    }
    const std::set<std::string> before = filesIn(dir.path());
    const ProgramRun run = runProgram(dir.path(), c.argument);
    EXPECT_EQ(run.status, 1);
    // The .flo reader reports on standard output, the others on standard error.
    EXPECT_EQ(linesOf(run.out + run.err).size(), 1u) << run.out << run.err;
    if (*c.message != '\0') {
      EXPECT_EQ(run.err, c.message);
    }
    EXPECT_EQ(readFile(dir / "aae.txt"), "previous log\n");
    EXPECT_EQ(filesIn(dir.path()), before);
  }
}

// No "aae.txt" (a folder is in its place): one warning, and the run goes on
// with every line on standard output and the files written.
TEST(BatchProgram, logThatCannotBeCreatedGivesAWarningAndTheRunGoesOn) {
  ScratchDir dir;
  writePair(dir);
  writeFile(dir / "data/list.txt", "1 0 frame10 frame11");
  fs::create_directory(dir / "aae.txt");
  const ProgramRun run = runProgram(dir.path(), "data/list.txt");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "vortmiddlebury: warning: cannot create aae.txt in the working directory; its lines "
            "go to standard output only\n");
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[2], "Best: 0.6, 9, 3: 0");
  EXPECT_TRUE(fs::exists(dir / "data/frame10.flo"));
  EXPECT_TRUE(fs::exists(dir / "data/frame10VORT.ppm"));
}

}  // namespace
