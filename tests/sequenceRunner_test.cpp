// Pairs of a sequence side by side: each frame read in order and prepared
// once, each pair computed from its own two frames, pairs handed on in order,
// a bounded number of frames held, and a failure keeping exactly the pairs
// before it. The steps are stand-ins (a frame is one number), with uneven
// delays so that pairs finish out of order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../src/command/sequenceRunner.h"
#include "vort/Execution.h"

using NCommand::PairFlows;
using NCommand::SequenceFrame;
using NCommand::SequencePlan;
using NCommand::SequenceStats;
using NCommand::SequenceSteps;

namespace {

using Taken = NCommand::CFrameSource::Taken;

struct Record {
  std::mutex mutex;
  std::vector<std::size_t> reads, delivered;
  std::vector<int> prepared, lastSeen, threadsSeen;
};

// A source of `frames` frames of one pixel; pair p's flow is one value,
// 100 * first + second.
SequenceSteps stepsOver(std::size_t frames, SequencePlan plan, Record& record) {
  record.prepared.assign(frames, 0);
  record.lastSeen.assign(frames, 0);
  SequenceSteps steps;
  steps.plan = [plan](long long pixels) {
    EXPECT_EQ(pixels, 1);
    return plan;
  };
  steps.read = [frames, &record](std::size_t i, CTensor<float>& raw) {
    std::lock_guard<std::mutex> lock(record.mutex);
    record.reads.push_back(i);
    if (i >= frames) return Taken::end;
    raw = CTensor<float>(1, 1, 1, static_cast<float>(i));
    return Taken::frame;
  };
  steps.prepare = [&record](std::size_t i, bool last, SequenceFrame& frame) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
    std::lock_guard<std::mutex> lock(record.mutex);
    ++record.prepared[i];
    record.lastSeen[i] = last;
    frame.edge = frame.raw(0, 0, 0);
  };
  steps.compute = [&record](std::size_t p, SequenceFrame& first, SequenceFrame& second,
                            PairFlows& flows) {
    std::this_thread::sleep_for(std::chrono::microseconds(p % 2 ? 3000 : 100));
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      record.threadsSeen.push_back(NExecution::activeThreads());
    }
    flows.flow = CTensor<float>(1, 1, 1, 100.0f * first.edge + second.edge);
  };
  steps.deliver = [&record](std::size_t p, PairFlows& flows) {
    EXPECT_EQ(flows.flow(0, 0, 0), 100.0f * p + (p + 1)) << p;
    std::lock_guard<std::mutex> lock(record.mutex);
    record.delivered.push_back(p);
    return true;
  };
  return steps;
}

}  // namespace

TEST(SequenceRunner, everyPairOnceInOrderWithFramesPreparedOnce) {
  const struct {
    SequencePlan plan;
    std::size_t frames;
  } cases[] = {{{1, 1}, 2}, {{1, 2}, 7}, {{2, 1}, 2}, {{2, 1}, 21}, {{3, 1}, 12}, {{4, 2}, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.plan.pairsInFlight) + " in flight, " + std::to_string(c.frames) +
                 " frames");
    Record record;
    SequenceStats stats;
    ASSERT_TRUE(NCommand::runSequence(stepsOver(c.frames, c.plan, record), &stats));
    std::vector<std::size_t> reads, pairs;
    for (std::size_t i = 0; i <= c.frames; ++i) reads.push_back(i);
    for (std::size_t p = 0; p + 1 < c.frames; ++p) pairs.push_back(p);
    EXPECT_EQ(record.reads, reads);
    EXPECT_EQ(record.delivered, pairs);
    EXPECT_EQ(stats.pairs, pairs.size());
    for (std::size_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(record.prepared[i], 1) << i;
      EXPECT_EQ(record.lastSeen[i], i + 1 == c.frames) << i;
    }
    for (int threads : record.threadsSeen) EXPECT_EQ(threads, c.plan.threadsPerPair);
    // At most 2 * pairsInFlight pairs between the next one handed on and the
    // newest one taken, their frames, and one frame read ahead.
    EXPECT_LE(stats.peakFrames, 2u * c.plan.pairsInFlight + 2);
  }
}

// A failure at pair or frame k: the pairs before it are handed on, none after.
TEST(SequenceRunner, aFailureKeepsExactlyThePairsBeforeIt) {
  enum Where { readFails, prepareThrows, computeThrows, deliverFails };
  for (int inFlight : {1, 2, 3}) {
    for (Where where : {readFails, prepareThrows, computeThrows, deliverFails}) {
      SCOPED_TRACE(std::to_string(inFlight) + " in flight, case " + std::to_string(where));
      Record record;
      SequenceSteps steps = stepsOver(12, {inFlight, 1}, record);
      const std::size_t k = 5;
      if (where == readFails) {
        const auto read = steps.read;
        steps.read = [read, k](std::size_t i, CTensor<float>& raw) {
          return i == k ? Taken::failed : read(i, raw);
        };
      } else if (where == prepareThrows) {
        const auto prepare = steps.prepare;
        steps.prepare = [prepare, k](std::size_t i, bool last, SequenceFrame& frame) {
          if (i == k) throw std::runtime_error("prepare");
          prepare(i, last, frame);
        };
      } else if (where == computeThrows) {
        const auto compute = steps.compute;
        steps.compute = [compute, k](std::size_t p, SequenceFrame& a, SequenceFrame& b,
                                     PairFlows& flows) {
          if (p == k) throw std::runtime_error("compute");
          compute(p, a, b, flows);
        };
      } else {
        const auto deliver = steps.deliver;
        steps.deliver = [deliver, k](std::size_t p, PairFlows& flows) {
          return p == k ? false : deliver(p, flows);
        };
      }
      bool result = true, threw = false;
      try {
        result = NCommand::runSequence(steps);
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_EQ(threw, where == prepareThrows || where == computeThrows);
      if (!threw) {
        EXPECT_FALSE(result);
      }
      // Frame k serves pairs k - 1 and k.
      const std::size_t kept = where == readFails || where == prepareThrows ? k - 1 : k;
      std::vector<std::size_t> pairs;
      for (std::size_t p = 0; p < kept; ++p) pairs.push_back(p);
      EXPECT_EQ(record.delivered, pairs);
    }
  }
}

TEST(SequenceRunner, planSplitsThreadsBetweenPairsAndTeams) {
  const struct {
    int threads;
    long long pixels;
    std::size_t pairs;
    int inFlight, perPair;
  } cases[] = {
      {1, 340 * 256, 20, 1, 1},   {2, 340 * 256, 20, 2, 1},    {3, 340 * 256, 20, 3, 1},
      {2, 340 * 256, 1, 1, 2},    {4, 340 * 256, 2, 2, 2},     {2, 340 * 256, 0, 2, 1},
      {2, 1920 * 1080, 20, 1, 2}, {2, 1280 * 720, 20, 2, 1},   {8, 1280 * 720, 20, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.pixels) + " pixels, " +
                 std::to_string(c.pairs) + " pairs");
    const SequencePlan plan = NCommand::planSequence(c.threads, c.pixels, c.pairs);
    EXPECT_EQ(plan.pairsInFlight, c.inFlight);
    EXPECT_EQ(plan.threadsPerPair, c.perPair);
  }
}
