// The vort command as a user runs it: outputs equal to vortmiddlebury's and to
// separate runs, usage errors (status 2) and failures (status 1) as one line,
// outputs that are never partial.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "imageFiles.h"
#include "programRun.h"
#include "vort/Image.h"

namespace {

// Runs vort in `dir` with `arguments` (a shell word list), stdin empty.
ProgramRun runVort(const std::string& dir, const std::string& arguments) {
  return runProgramFile(VORT_COMMAND, dir, arguments);
}

ProgramRun runClassic(const std::string& dir, const std::string& arguments) {
  return runProgram(dir, arguments);
}

// The PNG with the RGB bytes of a PPM made by texturedPPM or constantPPM.
std::string pngOfPPM(const std::string& ppm, int width, int height) {
  NImageFiles::PngPicture picture;
  picture.width = width;
  picture.height = height;
  const std::string samples = ppm.substr(ppm.size() - static_cast<size_t>(3 * width * height));
  for (char c : samples) picture.samples.push_back(static_cast<unsigned char>(c));
  return NImageFiles::encodePNG(picture);
}

// A frame of a sequence: the texture moved right by `shift`, squeezed into
// 128 +- 128 * contrast grey levels.
std::string frameBytes(int width, int height, double shift, double contrast = 1.0) {
  std::string ppm = texturedPPM(width, height, shift);
  const size_t start = ppm.size() - static_cast<size_t>(3 * width * height);
  for (size_t i = start; i < ppm.size(); ++i) {
    const double v = static_cast<unsigned char>(ppm[i]);
    ppm[i] =
        static_cast<char>(static_cast<unsigned char>(std::lround(128.0 + (v - 128.0) * contrast)));
  }
  return ppm;
}

::testing::AssertionResult oneLine(const ProgramRun& run) {
  const std::vector<std::string> lines = linesOf(run.err);
  if (lines.size() == 1 && run.err.back() == '\n' && run.out.empty())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stdout '" << run.out << "', stderr '" << run.err << "'";
}

}  // namespace

TEST(VortCommand, helpAndVersionGoToStandardOutput) {
  ScratchDir dir;
  for (const char* arguments : {"--help", "flow --help", "flow a.png --help"}) {
    SCOPED_TRACE(arguments);
    const ProgramRun run = runVort(dir.path(), arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.compare(0, 11, "usage: vort"), 0) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const ProgramRun version = runVort(dir.path(), "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.compare(0, 5, "vort "), 0);
  EXPECT_EQ(linesOf(version.out).size(), 1u);
  // Output the user asked for that cannot be written is a failure.
  const std::string err = dir / "err";
  const int raw = std::system(("'" VORT_COMMAND "' --version >&- 2>'" + err + "'").c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(readFile(err), "vort: cannot write standard output\n");
}

TEST(VortCommand, usageErrorsExitTwoWithOneLine) {
  ScratchDir dir;
  writeFile(dir / "a.ppm", texturedPPM(8, 6));
  writeFile(dir / "b.ppm", texturedPPM(8, 6, 1.0));
  // clang-format off
  const std::pair<const char*, const char*> cases[] = {
      {"",                                     "vort: no command given"},
      {"frobnicate",                           "vort: unknown command 'frobnicate'"},
      {"--frobnicate",                         "vort: unknown option '--frobnicate'"},
      {"flow a.ppm",                           "vort flow: two frames needed"},
      {"flow",                                 "vort flow: two frames needed"},
      {"flow --sequence a.ppm",                "vort flow: --sequence needs two or more frames"},
      {"flow a.ppm b.ppm a.ppm",               "vort flow: more than two frames: 'a.ppm'"},
      {"flow a.ppm b.ppm --bogus",             "vort flow: unknown option '--bogus'"},
      {"flow a.ppm b.ppm --sigma",             "vort flow: --sigma needs a value"},
      {"flow a.ppm b.ppm -o",                  "vort flow: -o needs a value"},
      {"flow a.ppm b.ppm --sigma abc",         "vort flow: --sigma: 'abc' is not a number"},
      {"flow a.ppm b.ppm --sigma=-1",          "vort flow: --sigma must be 0 or more"},
      {"flow a.ppm b.ppm --alpha nan",         "vort flow: --alpha: 'nan' is not a finite number"},
      {"flow a.ppm b.ppm --gamma 1e39",        "vort flow: --gamma: '1e39' is not a finite number"},
      {"flow a.ppm b.ppm --alpha 0",           "vort flow: --alpha must be 1e-06 or more"},
      {"flow a.ppm b.ppm --alpha=1e-30",       "vort flow: --alpha must be 1e-06 or more"},
      {"flow a.ppm b.ppm --alpha -9",          "vort flow: --alpha must be 1e-06 or more"},
      {"flow a.ppm b.ppm --gamma 1e37",        "vort flow: --gamma must be from 0 to 1e+06"},
      {"flow a.ppm b.ppm --gamma=-1",          "vort flow: --gamma must be from 0 to 1e+06"},
      {"flow a.ppm b.ppm --preset quick",      "vort flow: --preset must be faithful or fast, not 'quick'"},
      {"flow a.ppm b.ppm --colour-scale 0",    "vort flow: --colour-scale must be more than 0"},
      {"flow a.ppm b.ppm --threads 0",         "vort flow: --threads: 0 is out of range"},
      {"flow a.ppm b.ppm --threads -3",        "vort flow: --threads: -3 is out of range"},
      {"flow a.ppm b.ppm --threads 2.5",       "vort flow: --threads: '2.5' is not a whole number"},
      {"flow a.ppm b.ppm --reach 0",           "vort flow: --reach must be 1 or more"},
      {"flow a.ppm b.ppm --reach=-200",        "vort flow: --reach must be 1 or more"},
      {"flow a.ppm b.ppm --reach 1.5",         "vort flow: --reach: '1.5' is not a whole number or auto"},
      {"flow a.ppm b.ppm --reach Auto",        "vort flow: --reach: 'Auto' is not a whole number or auto"},
      {"flow a.ppm b.ppm --verbose=1",         "vort flow: --verbose takes no value"},
      {"flow a.ppm b.ppm --backward=yes",      "vort flow: --backward takes no value"},
      {"flow a.ppm b.ppm -o a.txt",            "vort flow: -o: the flow file name must end in .flo"},
      {"flow a.ppm b.ppm --picture p.jpg",     "vort flow: --picture: the name must end in .png or .ppm"},
      {"flow a.ppm b.ppm --pictures",          "vort flow: --pictures is for --sequence"},
      {"flow --sequence a.ppm b.ppm --picture p.png", "vort flow: --picture names one file"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const ProgramRun run = runVort(dir.path(), c.first);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(oneLine(run));
    EXPECT_EQ(run.err.compare(0, std::strlen(c.second), c.second), 0) << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
  }
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"a.ppm", "b.ppm"}));
}

// Every failure: status 1, one line naming the file, and nothing written.
TEST(VortCommand, failuresExitOneNamingTheFile) {
  ScratchDir dir;
  const std::string a = texturedPPM(24, 20), b = texturedPPM(24, 20, 1.0);
  const std::string png = pngOfPPM(a, 24, 20);
  writeFile(dir / "a.ppm", a);
  writeFile(dir / "b.ppm", b);
  writeFile(dir / "c.ppm", texturedPPM(24, 20, 2.0));
  writeFile(dir / "cut.png", png.substr(0, png.size() / 2));
  writeFile(dir / "narrow.ppm", texturedPPM(20, 20));
  writeFile(dir / "tiny1.ppm", texturedPPM(1, 1));
  writeFile(dir / "tiny2.ppm", texturedPPM(1, 1));
  writeFile(dir / "frame.flo", a);  // a PPM frame whose default output is itself
  writeFile(dir / "one/f.ppm", a);
  writeFile(dir / "two/f.ppm", b);
  const std::set<std::string> fixtures = filesIn(dir.path());
  // clang-format off
  const std::pair<const char*, const char*> cases[] = {
      {"flow missing.png b.ppm",          "vort: missing.png: No such file or directory"},
      {"flow a.ppm cut.png",              "vort: cut.png: truncated PNG data"},
      {"flow a.ppm narrow.ppm",           "vort: narrow.ppm: size 20 x 20 differs from a.ppm's 24 x 20"},
      {"flow tiny1.ppm tiny2.ppm",        "vort: tiny1.ppm: frame of 1 x 1 pixels is smaller than 2 x 2"},
      {"flow a.ppm .",                    "vort: .: is a folder, not an image"},
      {"flow frame.flo b.ppm",            "vort: frame.flo: is the input frame frame.flo; refusing to overwrite it"},
      {"flow a.ppm b.ppm --picture b.ppm", "vort: b.ppm: is the input frame b.ppm; refusing to overwrite it"},
      {"flow a.ppm b.ppm -o none/x.flo",  "vort: none/x.flo: No such file or directory"},
      // A sequence checks every frame before computing anything.
      {"flow --sequence a.ppm b.ppm c.ppm cut.png", "vort: cut.png: truncated PNG data"},
      {"flow --sequence a.ppm b.ppm narrow.ppm -o out", "vort: narrow.ppm: size 20 x 20 differs"},
      {"flow --sequence one/f.ppm a.ppm two/f.ppm b.ppm -o out", "vort: out/f.flo: would be written twice in this run (also as out/f.flo)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const ProgramRun run = runVort(dir.path(), c.first);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(oneLine(run));
    EXPECT_EQ(run.err.compare(0, std::strlen(c.second), c.second), 0) << run.err;
    EXPECT_EQ(filesIn(dir.path()), fixtures);
  }
}

// Default options: the .flo and the picture of vortmiddlebury, byte for byte;
// the same pixels as PNG give the same flow.
TEST(VortCommand, flowEqualsVortmiddleburyOnPpmAndPng) {
  ScratchDir dir;
  const std::string a = texturedPPM(64, 48), b = texturedPPM(64, 48, 1.5);
  writeFile(dir / "a.ppm", a);
  writeFile(dir / "b.ppm", b);
  writeFile(dir / "a.png", pngOfPPM(a, 64, 48));
  writeFile(dir / "b.png", pngOfPPM(b, 64, 48));
  ASSERT_EQ(runClassic(dir.path(), "a.ppm b.ppm").status, 0);
  const ProgramRun ppm = runVort(dir.path(), "flow a.ppm b.ppm --picture p.ppm");
  EXPECT_EQ(ppm.status, 0);
  EXPECT_EQ(ppm.out + ppm.err, "");
  EXPECT_EQ(readFile(dir / "a.flo"), readFile(dir / "aVORT.flo"));
  EXPECT_EQ(readFile(dir / "p.ppm"), readFile(dir / "aVORT.ppm"));
  ASSERT_EQ(runVort(dir.path(), "flow a.png b.png -o png.flo --picture p.png").status, 0);
  EXPECT_EQ(readFile(dir / "png.flo"), readFile(dir / "aVORT.flo"));
  CTensor<float> fromPng, fromPpm;
  NImage::readImage(dir / "p.png", fromPng);
  NImage::readImage(dir / "p.ppm", fromPpm);
  EXPECT_EQ(std::memcmp(fromPng.data(), fromPpm.data(), sizeof(float) * fromPng.size()), 0);
}

// --reach auto on frames up to 640 pixels wide is the default's 80, byte for
// byte; --verbose says so (a sequence once, vort tracks too), and says
// nothing else.
TEST(VortCommand, reachAutoIsResolvedAndVerboseSaysIt) {
  ScratchDir dir;
  writeFile(dir / "a.ppm", texturedPPM(64, 48));
  writeFile(dir / "b.ppm", texturedPPM(64, 48, 1.5));
  writeFile(dir / "c.ppm", texturedPPM(64, 48, 3.0));
  ASSERT_EQ(runVort(dir.path(), "flow a.ppm b.ppm -o default.flo").status, 0);
  const ProgramRun run = runVort(dir.path(), "flow a.ppm b.ppm --reach auto --verbose -o auto.flo");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vort: reach 80 (auto for 64 x 48), preset faithful\n");
  EXPECT_EQ(readFile(dir / "auto.flo"), readFile(dir / "default.flo"));
  const ProgramRun given =
      runVort(dir.path(),
              "flow --sequence a.ppm b.ppm c.ppm --quiet --verbose --reach 150 "
              "--preset fast -o seq");
  EXPECT_EQ(given.status, 0);
  EXPECT_EQ(given.err, "vort: reach 150, preset fast\n");
  const ProgramRun tracks =
      runVort(dir.path(), "tracks --sequence a.ppm b.ppm --reach auto --verbose -o t.txt");
  EXPECT_EQ(tracks.status, 0);
  EXPECT_EQ(tracks.err, "vort: reach 80 (auto for 64 x 48), preset faithful\n");
}

// A sequence writes per pair the files separate runs write, forward and
// backward; the backward flow is the flow of the pair taken the other way.
// With 2 and 3 threads the small frames run pairs side by side (one thread
// each), with 1 thread one after another: the same files either way.
TEST(VortCommand, sequenceFilesEqualSeparateRuns) {
  ScratchDir dir;
  std::string frames;
  const int frameCount = 6;
  for (int i = 0; i < frameCount; ++i) {
    const std::string name = "f" + std::to_string(i) + ".png";
    writeFile(dir / ("in/" + name), pngOfPPM(frameBytes(48, 40, 0.5 * i * i), 48, 40));
    frames += " in/" + name;
  }
  fs::create_directories(dir / "sep");
  for (int i = 0; i + 1 < frameCount; ++i) {
    const std::string f = "f" + std::to_string(i);
    const std::string g = "f" + std::to_string(i + 1);
    ASSERT_EQ(runVort(dir.path(), "flow in/" + f + ".png in/" + g + ".png --backward -o sep/" + f +
                                      ".flo --picture sep/" + f + ".png")
                  .status,
              0);
    ASSERT_EQ(runVort(dir.path(), "flow in/" + g + ".png in/" + f + ".png -o sep/" + f + "_r.flo")
                  .status,
              0);
  }
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    const std::string out = "out" + std::to_string(threads);
    const ProgramRun run =
        runVort(dir.path(), "flow --sequence" + frames + " -o " + out +
                                " --backward --pictures --threads " + std::to_string(threads));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");  // no progress line off a terminal
    std::set<std::string> expected;
    for (int i = 0; i + 1 < frameCount; ++i) {
      SCOPED_TRACE(i);
      const std::string f = "f" + std::to_string(i);
      for (const char* suffix : {".flo", "_bw.flo", ".png", "_bw.png"}) {
        expected.insert(f + suffix);
        EXPECT_EQ(readFile(dir / (out + "/" + f + suffix)), readFile(dir / ("sep/" + f + suffix)))
            << suffix;
      }
      EXPECT_EQ(readFile(dir / (out + "/" + f + "_bw.flo")), readFile(dir / ("sep/" + f + "_r.flo")));
    }
    EXPECT_EQ(filesIn(dir / out), expected);
  }
  // Without -o the files land beside each pair's first frame.
  ASSERT_EQ(runVort(dir.path(), "flow --sequence in/f0.png in/f1.png in/f2.png").status, 0);
  EXPECT_EQ(readFile(dir / "in/f1.flo"), readFile(dir / "out1/f1.flo"));
}

// Opens the FIFO at `path` for writing as soon as a reader has it open;
// false when none comes within `seconds`.
int openForWaitingReader(const std::string& path, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// Frames beyond the frame cache are read again for their pair, and checked
// again: the file may have changed. With the cache set to nothing, frame f2
// is a FIFO that gives a 48 x 40 frame to the first read and, once that
// reader has closed it (inotify), a 24 x 20 one to the second. The second
// read ends the run naming the frame; the pair already written stays.
TEST(VortCommand, frameReadAgainIsCheckedAgain) {
  ScratchDir dir;
  writeFile(dir / "f0.ppm", frameBytes(48, 40, 0.0));
  writeFile(dir / "f1.ppm", frameBytes(48, 40, 1.0));
  const std::string fifo = dir / "f2.ppm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_CLOSE_NOWRITE), 0);
  std::thread source([&] {
    for (const std::string& frame : {frameBytes(48, 40, 2.0), frameBytes(24, 20, 0.0)}) {
      const int fd = openForWaitingReader(fifo, 60);
      if (fd < 0) return;
      // Both frames fit the pipe's buffer, so the write does not wait.
      const bool whole = write(fd, frame.data(), frame.size()) == ssize_t(frame.size());
      close(fd);
      pollfd closed = {watch, POLLIN, 0};
      if (!whole || poll(&closed, 1, 60000) != 1) return;
      char events[4096];
      if (read(watch, events, sizeof events) <= 0) return;
    }
  });
  setenv("VORT_FRAME_CACHE_BYTES", "0", 1);
  const ProgramRun run = runVort(dir.path(), "flow --sequence f0.ppm f1.ppm f2.ppm");
  unsetenv("VORT_FRAME_CACHE_BYTES");
  source.join();
  close(watch);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(oneLine(run));
  EXPECT_EQ(run.err, "vort: f2.ppm: size 24 x 20 differs from f0.ppm's 48 x 40\n");
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"f0.ppm", "f1.ppm", "f0.flo"}));
  EXPECT_EQ(readFile(dir / "f0.flo").size(), 12u + 8u * 48u * 40u);
}

// What stands at an output name is respected. A symbolic link (relative,
// into another folder; dangling; a chain) keeps pointing where it did and its
// target gets the flow; a FIFO and /dev/null are written in place, not
// replaced by files; a name of 255 bytes, the longest legal one, is written
// (its temporary name does not grow with it). No temporary file stays.
TEST(VortCommand, outputsFollowLinksAndWriteDevicesInPlace) {
  ScratchDir dir;
  writeFile(dir / "a.ppm", frameBytes(48, 40, 0.0));
  writeFile(dir / "b.ppm", frameBytes(48, 40, 1.0));
  ASSERT_EQ(runVort(dir.path(), "flow a.ppm b.ppm -o plain.flo").status, 0);
  const std::string flow = readFile(dir / "plain.flo");
  writeFile(dir / "real/old.flo", "old bytes");
  ASSERT_EQ(symlink("real/old.flo", (dir / "link.flo").c_str()), 0);
  ASSERT_EQ(symlink("real/new.flo", (dir / "dangling.flo").c_str()), 0);
  ASSERT_EQ(symlink("link.flo", (dir / "chain.flo").c_str()), 0);
  const std::string longName(251, 'n');
  for (const std::string& output : {std::string("link.flo"), std::string("dangling.flo"),
                                    std::string("chain.flo"), longName + ".flo"}) {
    SCOPED_TRACE(output);
    const ProgramRun run = runVort(dir.path(), "flow a.ppm b.ppm -o " + output);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(readFile(dir / output) == flow);
  }
  ASSERT_TRUE(fs::is_symlink(dir / "link.flo") && fs::is_symlink(dir / "chain.flo"));
  EXPECT_EQ(fs::read_symlink(dir / "link.flo"), "real/old.flo");
  EXPECT_EQ(fs::read_symlink(dir / "chain.flo"), "link.flo");
  EXPECT_TRUE(readFile(dir / "real/new.flo") == flow);

  const std::string fifo = dir / "pipe.flo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string piped;
  std::thread reader([&] { piped = readFile(fifo); });
  EXPECT_EQ(runVort(dir.path(), "flow a.ppm b.ppm -o pipe.flo").status, 0);
  reader.join();
  EXPECT_TRUE(piped == flow);
  EXPECT_TRUE(fs::is_fifo(fifo));
  // A twin of /dev/null in the scratch folder where that is allowed (root),
  // so that a fault replaces no device of the machine; else /dev/null itself,
  // which a user without root could not replace anyway.
  const std::string null = mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0
                               ? dir / "null"
                               : std::string("/dev/null");
  const ProgramRun toNull = runVort(dir.path(), "flow a.ppm b.ppm -o " + null);
  EXPECT_EQ(toNull.status, 0) << toNull.err;
  EXPECT_TRUE(fs::is_character_file(null));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".vort-", 0), 0u) << entry.path();
}

// Dim frames: a warning without --normalize; with it, each pair of a sequence
// is stretched by its own map, as a separate run on that pair.
TEST(VortCommand, lowContrastWarnsAndNormalizeStretchesEachPair) {
  ScratchDir dir;
  writeFile(dir / "d0.ppm", frameBytes(48, 40, 0.0, 0.04));
  writeFile(dir / "d1.ppm", frameBytes(48, 40, 1.0, 0.04));
  writeFile(dir / "d2.ppm", frameBytes(48, 40, 2.0, 0.5));
  const ProgramRun dim = runVort(dir.path(), "flow d0.ppm d1.ppm");
  EXPECT_EQ(dim.status, 0);
  EXPECT_EQ(
      dim.err,
      "vort: d0.ppm: contrast is very low; the flow is not to be trusted (try --normalize)\n");
  const ProgramRun normalized =
      runVort(dir.path(), "flow --sequence d0.ppm d1.ppm d2.ppm --normalize --backward -o n");
  EXPECT_EQ(normalized.status, 0);
  EXPECT_EQ(normalized.err, "");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string f = "d" + std::to_string(i), g = "d" + std::to_string(i + 1);
    ASSERT_EQ(
        runVort(dir.path(), "flow " + f + ".ppm " + g + ".ppm --normalize --backward -o s.flo")
            .status,
        0);
    EXPECT_EQ(readFile(dir / ("n/" + f + ".flo")), readFile(dir / "s.flo"));
    EXPECT_EQ(readFile(dir / ("n/" + f + "_bw.flo")), readFile(dir / "s_bw.flo"));
  }
  EXPECT_NE(readFile(dir / "n/d0.flo"), readFile(dir / "d0.flo"));
}

// A sequence stopped by SIGTERM, and one killed by SIGKILL, in the middle,
// with pairs side by side (--threads 2): every file under an output name is
// complete (the separate run's bytes), the pairs written are the first ones
// (each whole but the last), and SIGTERM leaves no temporary file behind.
TEST(VortCommand, interruptedRunLeavesNoPartialFile) {
  ScratchDir dir;
  std::vector<std::string> arguments = {VORT_COMMAND, "flow", "--sequence"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = dir / ("f" + std::to_string(i) + ".ppm");
    writeFile(name, frameBytes(128, 96, 1.5 * i));
    arguments.push_back(name);
  }
  arguments.insert(arguments.end(),
                   {"--backward", "--pictures", "--threads", "2", "-o", dir / "out"});
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    fs::remove_all(dir / "out");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<char*> argv;
      for (std::string& a : arguments) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Wait for the first pair's files, then stop the run during a later pair.
    const auto start = std::chrono::steady_clock::now();
    while (!fs::exists(dir / "out/f0_bw.png") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(signal == SIGTERM ? 30 : 70));
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal";
    EXPECT_EQ(WTERMSIG(status), signal);

    const std::set<std::string> files = filesIn(dir / "out");
    EXPECT_TRUE(files.count("f0.flo") && files.count("f0_bw.png"));
    EXPECT_LT(files.size(), 20u);
    std::set<int> pairsChecked;
    std::map<int, int> filesOfPair;
    for (const std::string& name : files) {
      SCOPED_TRACE(name);
      if (name.rfind(".vort-", 0) == 0) {
        EXPECT_EQ(signal, SIGKILL) << "temporary file left after SIGTERM";
        continue;
      }
      const std::string stem = name.substr(0, name.find_first_of("_."));
      const int i = std::stoi(stem.substr(1));
      ++filesOfPair[i];
      const std::string f = "f" + std::to_string(i), g = "f" + std::to_string(i + 1);
      if (pairsChecked.insert(i).second) {
        ASSERT_EQ(runVort(dir.path(), "flow " + f + ".ppm " + g + ".ppm --backward -o " + f +
                                          ".flo --picture " + f + ".png")
                      .status,
                  0);
      }
      EXPECT_EQ(readFile(dir / ("out/" + name)), readFile(dir / name));
    }
    // Pairs 0, 1, ..., n: all four files of every pair before the last one.
    int expectedPair = 0;
    for (const auto& pair : filesOfPair) {
      EXPECT_EQ(pair.first, expectedPair++) << "a pair written out of order";
      if (pair.first != filesOfPair.rbegin()->first) {
        EXPECT_EQ(pair.second, 4) << pair.first;
      }
    }
  }
}

// On a terminal (script(1) provides one) a sequence keeps one line updated:
// carriage returns between the states, a single line end when done; --quiet
// prints nothing.
TEST(VortCommand, progressLineOnlyOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  ScratchDir dir;
  for (int i = 0; i < 3; ++i)
    writeFile(dir / ("f" + std::to_string(i) + ".ppm"), frameBytes(32, 24, 1.0 * i));
  auto onTerminal = [&](const std::string& options) {
    const std::string log = dir / "terminal.log";
    const std::string command = "cd '" + dir.path() +
                                "' && script -qc \"'" VORT_COMMAND
                                "' flow --sequence f0.ppm f1.ppm f2.ppm -o out " +
                                options + "\" /dev/null >'" + log + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return readFile(log);
  };
  const std::string shown = onTerminal("");
  EXPECT_EQ(shown.compare(0, 19, "\rvort: pair 1 of 2,"), 0) << shown;
  EXPECT_NE(shown.find("\rvort: pair 2 of 2,"), std::string::npos) << shown;
  EXPECT_NE(shown.find(", done"), std::string::npos) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  EXPECT_EQ(onTerminal("--quiet"), "");
}
