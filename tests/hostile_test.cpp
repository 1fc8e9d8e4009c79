// The program when the disk or the folder refuses a write midway, when its
// standard descriptors are closed or its standard output has no reader, and
// when a frame is an endless device or a folder: an error and
// status 1 for a flow file or picture that could not be written, and no partial
// file left that looks complete; only a warning for "aae.txt", whose lines all
// reach standard output anyway; status 1 when standard output itself fails.
//
// Tests run as root, for whom file modes refuse nothing, so refusals are made
// otherwise: a folder where the file should be (cannot be created), a link to
// /dev/full (every write fails, "No space left on device"), and a file size
// limit for the program's process (writes fail midway with "File too large").
// The program is started with SIGXFSZ at its default, which would kill it at
// the limit; it must ignore the signal itself to clean up.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <regex>

#include "programRun.h"
#include "testing.h"

namespace {

const std::regex kSeconds("[0-9.e+-]+");

// Reads a descriptor to its end.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs the program in `dir` with `args` and a file size limit of `fileLimit`
// bytes. Standard output and error come back through pipes, which the limit
// does not touch; with `stdoutPath` set standard output goes to that file
// instead. status: the exit status, or -signal when a signal ended the run.
ProgramRun runLimited(const std::string& dir,
                      const std::vector<std::string>& args,
                      rlim_t fileLimit = RLIM_INFINITY,
                      const char* stdoutPath = nullptr) {
  std::vector<char*> argv{const_cast<char*>(VORT_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1000, "", "pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    int outFd = out[1];
    if (stdoutPath != nullptr) outFd = open(stdoutPath, O_WRONLY);
    if (outFd < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(outFd, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{fileLimit, fileLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    alarm(300);  // a run that hangs ends by SIGALRM
    execv(VORT_PROGRAM, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // The program writes a few lines, far below a pipe's capacity: reading
  // after it ended cannot block it.
  int raw = 0;
  waitpid(child, &raw, 0);
  ProgramRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw), drain(out[0]), drain(err[0])};
  return run;
}

// How the standard descriptors of a run are spoiled.
enum class Spoil { closeStdout, closeStderr, brokenStdout };

// Runs the program in `dir` with one standard descriptor closed (as `>&-` or
// `2>&-` do) or with a standard output whose reader is gone (as after `| head
// -1`). The other output comes back through a pipe. SIGPIPE is at its default
// in the program, which must ignore it itself.
ProgramRun runSpoiled(const std::string& dir, const std::vector<std::string>& args, Spoil spoil) {
  std::vector<char*> argv{const_cast<char*>(VORT_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1000, "", "pipe failed"};
  // No reader at all: the first write to standard output fails with EPIPE.
  if (spoil == Spoil::brokenStdout) close(out[0]);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[1]);
    close(err[1]);
    if (spoil != Spoil::brokenStdout) close(out[0]);
    close(err[0]);
    if (spoil == Spoil::closeStdout) close(STDOUT_FILENO);
    if (spoil == Spoil::closeStderr) close(STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    alarm(300);  // a run that hangs ends by SIGALRM
    execv(VORT_PROGRAM, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  int raw = 0;
  waitpid(child, &raw, 0);
  const std::string outText = spoil == Spoil::brokenStdout ? "" : drain(out[0]);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw), outText, drain(err[0])};
}

std::string firstLines(const std::string& text, size_t count) {
  std::string head;
  const std::vector<std::string> lines = linesOf(text);
  for (size_t i = 0; i < count && i < lines.size(); ++i) head += lines[i] + "\n";
  return head;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : linesOf(text))
    if (l == line) return true;
  return false;
}

// data/frame10, data/frame11 (moved one pixel right), data/flow10 and the list.
void writeBatchFixture(const ScratchDir& dir) {
  writeFile(dir / "data/frame10.ppm", texturedPPM(32, 24));
  writeFile(dir / "data/frame11.ppm", texturedPPM(32, 24, 1.0));
  writeFile(dir / "data/flow10.flo", constantFlo(32, 24, 1.0f, 0.0f));
  writeFile(dir / "data/list.txt", "1 1 frame10 frame11 flow10\n");
}

// The five log lines of a one-pair list with ground truth, in order.
void expectFullLog(const std::string& text) {
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "0.6, 9, 3: ");
  EXPECT_EQ(lines[1].rfind("data/frame10: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Average: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("Best: 0.6, 9, 3: ", 0), 0u) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], kSeconds)) << lines[4];
}

// How one output is refused.
enum class Refusal { folder, fullDevice };

void refuse(const ScratchDir& dir, const std::string& name, Refusal how) {
  if (how == Refusal::folder)
    fs::create_directories(dir / name);
  else
    fs::create_symlink("/dev/full", dir / name);
}

}  // namespace

// A file size limit below both outputs: both writes fail midway, each is
// reported, neither file is left behind, and the run ends with status 1
// instead of being killed by SIGXFSZ.
TEST(HostileOutput, singlePairOutputsBeyondTheFileSizeLimitAreRemoved) {
  ScratchDir dir;
  writeFile(dir / "a.ppm", texturedPPM(16, 12));  // picture 589 bytes, flow 1548
  writeFile(dir / "b.ppm", texturedPPM(16, 12, 1.0));
  const ProgramRun run = runLimited(dir.path(), {"a.ppm", "b.ppm"}, 300);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(hasLine(run.out, "Could not write aVORT.flo: File too large")) << run.out;
  EXPECT_EQ(run.err, "Could not write aVORT.ppm: File too large\n");
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"a.ppm", "b.ppm"}));
}

// The batch mode under a limit that "aae.txt" outgrows after two lines: the
// log is removed with one warning, both outputs are removed and reported,
// standard output still has every log line, and the status is 1.
TEST(HostileOutput, batchFilesBeyondTheFileSizeLimitAreRemoved) {
  ScratchDir dir;
  writeBatchFixture(dir);
  const std::set<std::string> inputs = filesIn(dir.path());
  const ProgramRun run = runLimited(dir.path(), {"data/list.txt"}, 40);
  EXPECT_EQ(run.status, 1);
  expectFullLog(run.out);
  EXPECT_TRUE(hasLine(run.out, "Could not write data/frame10.flo: File too large")) << run.out;
  EXPECT_EQ(run.err,
            "vortmiddlebury: warning: cannot write aae.txt (File too large); the incomplete file "
            "is removed; its lines go to standard output only\n"
            "Could not write data/frame10VORT.ppm: File too large\n");
  EXPECT_EQ(filesIn(dir.path()), inputs);
}

// One refused output of the batch mode: reported, status 1, and the other
// output and the complete log are still written.
TEST(HostileOutput, batchOutputThatCannotBeWrittenGivesStatus1) {
  for (const char* name : {"data/frame10.flo", "data/frame10VORT.ppm"})
    for (const Refusal how : {Refusal::folder, Refusal::fullDevice}) {
      const bool full = how == Refusal::fullDevice;
      SCOPED_TRACE(std::string(name) + (full ? " -> /dev/full" : " is a folder"));
      if (full && !fs::exists("/dev/full")) continue;
      ScratchDir dir;
      writeBatchFixture(dir);
      refuse(dir, name, how);
      const ProgramRun run = runLimited(dir.path(), {"data/list.txt"});
      EXPECT_EQ(run.status, 1);
      expectFullLog(run.out);
      EXPECT_EQ(readFile(dir / "aae.txt"), firstLines(run.out, 5));
      const bool flo = std::string(name) == "data/frame10.flo";
      const std::string reason = full ? "No space left on device" : "Is a directory";
      const std::string message = "Could not " + std::string(flo && !full ? "open " : "write ") +
                                  name + (flo && !full ? "" : ": " + reason);
      EXPECT_TRUE(hasLine(flo ? run.out : run.err, message)) << run.out << run.err;
      const std::string other = flo ? "data/frame10VORT.ppm" : "data/frame10.flo";
      EXPECT_TRUE(fs::is_regular_file(dir / other));
      EXPECT_GT(fs::file_size(dir / other), 0u);
    }
}

// "aae.txt" on a full device: one warning, every line on standard output,
// both outputs written, status 0. The device file is not removed.
TEST(HostileOutput, logOnAFullDeviceOnlyWarns) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  writeBatchFixture(dir);
  fs::create_symlink("/dev/full", dir / "aae.txt");
  const ProgramRun run = runLimited(dir.path(), {"data/list.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "vortmiddlebury: warning: cannot write aae.txt (No space left on device); its lines go "
            "to standard output only\n");
  expectFullLog(run.out);
  EXPECT_EQ(linesOf(run.out).size(), 5u) << run.out;
  EXPECT_TRUE(fs::is_symlink(dir / "aae.txt"));
  EXPECT_TRUE(fs::is_regular_file(dir / "data/frame10.flo"));
  EXPECT_TRUE(fs::is_regular_file(dir / "data/frame10VORT.ppm"));
}

// Standard output on a full device loses the time line or the log lines: the
// run says so on standard error and ends with status 1, in both modes.
TEST(HostileOutput, fullStandardOutputGivesStatus1) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  writeBatchFixture(dir);
  const std::vector<std::string> modes[] = {{"data/frame10.ppm", "data/frame11.ppm"},
                                            {"data/list.txt"}};
  for (const std::vector<std::string>& args : modes) {
    SCOPED_TRACE(args.size() == 1 ? "batch" : "single pair");
    const ProgramRun run = runLimited(dir.path(), args, RLIM_INFINITY, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vortmiddlebury: cannot write standard output\n");
  }
}

// A closed standard output ("aae.txt" must not become descriptor 1: it got
// every log line twice) and one without reader (`| head -1`: SIGPIPE killed
// the run, leaving "aae.txt" cut short and no flow) are both lost output:
// every file is completed and the run ends with status 1.
TEST(HostileDescriptors, lostStandardOutputCompletesTheFilesAndGivesStatus1) {
  for (const Spoil spoil : {Spoil::closeStdout, Spoil::brokenStdout}) {
    SCOPED_TRACE(spoil == Spoil::closeStdout ? "closed" : "broken pipe");
    ScratchDir dir;
    writeBatchFixture(dir);
    const ProgramRun batch = runSpoiled(dir.path(), {"data/list.txt"}, spoil);
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.err, "vortmiddlebury: cannot write standard output\n");
    const std::string log = readFile(dir / "aae.txt");
    expectFullLog(log);
    EXPECT_EQ(linesOf(log).size(), 5u) << log;
    EXPECT_TRUE(fs::is_regular_file(dir / "data/frame10.flo"));
    EXPECT_TRUE(fs::is_regular_file(dir / "data/frame10VORT.ppm"));

    const ProgramRun single =
        runSpoiled(dir.path(), {"data/frame10.ppm", "data/frame11.ppm"}, spoil);
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(single.err, "vortmiddlebury: cannot write standard output\n");
    EXPECT_TRUE(fs::is_regular_file(dir / "data/frame10VORT.flo"));
    EXPECT_TRUE(fs::is_regular_file(dir / "data/frame10VORT.ppm"));
  }
}

// A closed standard error: the message about a picture that cannot be
// written must not land in "aae.txt" (opened as descriptor 2).
TEST(HostileDescriptors, closedStandardErrorKeepsMessagesOutOfTheLog) {
  ScratchDir dir;
  writeBatchFixture(dir);
  fs::create_directories(dir / "data/frame10VORT.ppm");
  const ProgramRun run = runSpoiled(dir.path(), {"data/list.txt"}, Spoil::closeStderr);
  EXPECT_EQ(run.status, 1);
  expectFullLog(run.out);
  EXPECT_EQ(readFile(dir / "aae.txt"), firstLines(run.out, 5));
  EXPECT_EQ(linesOf(readFile(dir / "aae.txt")).size(), 5u);
  EXPECT_TRUE(fs::is_regular_file(dir / "data/frame10.flo"));
}

// Frame 1 that is not a regular file: an endless device (the search for 'P'
// ran forever) or a folder (reported as a file without magic number). One
// line, status 1, in both modes.
TEST(HostileInput, framesThatAreNoFilesEndWithOneLine) {
  struct Case {
    const char* name;
    const char* reason;  // after the path
  };
  const Case cases[] = {
      {"endless device", "no magic number P6 in the first 65536 bytes"},
      {"folder", ""},
  };
  for (const Case& c : cases) {
    const bool folder = *c.reason == '\0';
    if (!folder && !fs::exists("/dev/zero")) continue;
    ScratchDir dir;
    writeBatchFixture(dir);
    fs::remove(dir / "data/frame10.ppm");
    if (folder)
      fs::create_directories(dir / "data/frame10.ppm");
    else
      fs::create_symlink("/dev/zero", dir / "data/frame10.ppm");
    const std::string expected =
        folder ? "File is a folder: data/frame10.ppm\n"
               : "Exception EInvalidFileFormat: File is not in PPM format (data/frame10.ppm: " +
                     std::string(c.reason) + ")\n";
    const std::vector<std::string> modes[] = {{"data/list.txt"},
                                              {"data/frame10.ppm", "data/frame11.ppm"}};
    for (const std::vector<std::string>& args : modes) {
      SCOPED_TRACE(std::string(c.name) + (args.size() == 1 ? ", batch" : ", single pair"));
      const ProgramRun run = runLimited(dir.path(), args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, expected);
      EXPECT_FALSE(fs::exists(dir / "aae.txt"));
    }
  }
}
