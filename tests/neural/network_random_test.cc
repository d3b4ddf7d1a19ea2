/*
 * Pins down the random backend, whose outputs are a fixed function of the input planes and a seed.
 * Most tests start from FreshPlanes, change a plane or the seed, and compare either the raw
 * RandomSampleHash or the value and priors read back through a computation. A computation is used
 * in one order throughout: push the inputs, run the batch, then read results by sample index. The
 * remaining tests cover output ranges, an empty batch and the reading of options.
 */
#include "neural/network_random.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "utils/optionsdict.h"

namespace torvex {
namespace {

PlaneList FreshPlanes() { return PlaneList(kInputPlanes); }

// Value and two priors of one sample evaluated alone.
struct Evaluation {
  float value, prior_first, prior_last;
  // The defaulted comparison also provides the != behind EXPECT_NE, which holds as soon as one of
  // the three numbers differs.
  bool operator==(const Evaluation&) const = default;
};

Evaluation Evaluate(Network& network, PlaneList planes) {
  auto computation = network.CreateComputation();
  computation->PushInput(std::move(planes));
  computation->RunBatch();
  return {computation->ValueOf(0), computation->PriorOf(0, 0),
          computation->PriorOf(0, 1857)};
}

TEST(RandomNetworkTest, MatchesReferenceValuesForFreshPlanes) {
  // Computed independently from the hash definition: 112 planes of mask 0
  // and value 1.0.
  struct Case {
    int seed;
    uint64_t hash;
    float value, prior_first, prior_last;
  };
  const Case cases[] = {
      {0, 0x068706e3d8cc3708ULL, 0.11112f, 0.681f, 0.6187f},
      {-1, 0x6d5410928fffe3eeULL, -0.78322f, 0.5506f, 0.4147f},
      {7, 0xffaaa8f3235fdfe8ULL, -0.59704f, 0.5276f, 0.9071f},
  };
  for (const Case& c : cases) {
    // The hash is checked separately from the outputs, so a failure shows whether the hashing or
    // the step from hash to floats has changed. The entry with seed -1 fixes the result for
    // negative seeds too.
    EXPECT_EQ(RandomSampleHash(FreshPlanes(), c.seed), c.hash) << c.seed;
    RandomNetwork network(0, c.seed);
    const Evaluation eval = Evaluate(network, FreshPlanes());
    EXPECT_FLOAT_EQ(eval.value, c.value) << c.seed;
    EXPECT_FLOAT_EQ(eval.prior_first, c.prior_first) << c.seed;
    EXPECT_FLOAT_EQ(eval.prior_last, c.prior_last) << c.seed;
  }
}

TEST(RandomNetworkTest, IdenticalPlanesGiveIdenticalEvaluations) {
  RandomNetwork network(0, 0);
  auto computation = network.CreateComputation();
  // The same planes go in twice within one batch, so the position of a sample must not enter its
  // hash.
  computation->PushInput(FreshPlanes());
  computation->PushInput(FreshPlanes());
  computation->RunBatch();
  ASSERT_EQ(computation->InputCount(), 2);
  EXPECT_EQ(computation->ValueOf(0), computation->ValueOf(1));
  for (int move : {0, 17, 1857}) {
    EXPECT_EQ(computation->PriorOf(0, move), computation->PriorOf(1, move));
  }
}

TEST(RandomNetworkTest, AnyPlaneChangeChangesTheHash) {
  const uint64_t base = RandomSampleHash(FreshPlanes(), 0);
  // The changes touch masks and values separately, at the first plane, the last one and some
  // between, including the top bit of a mask. A hash that left out the end of the list or one of
  // the two fields would miss at least one of them.
  const std::function<void(PlaneList&)> changes[] = {
      [](PlaneList& p) { p[0].mask = 1; },
      [](PlaneList& p) { p[0].value = 0.0f; },
      [](PlaneList& p) { p[56].mask = 0x8000000000000000ULL; },
      [](PlaneList& p) { p[109].value = 2.0f; },
      [](PlaneList& p) { p[111].mask = ~uint64_t{0}; },
      [](PlaneList& p) { p[111].value = -1.0f; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // Each change starts from fresh planes, so it is compared with the base alone and not on top
    // of earlier changes.
    PlaneList planes = FreshPlanes();
    changes[i](planes);
    EXPECT_NE(RandomSampleHash(planes, 0), base) << "change " << i;
  }
}

TEST(RandomNetworkTest, DifferentSeedsGiveUnrelatedEvaluations) {
  PlaneList planes = FreshPlanes();
  planes[3].mask = 0x1234;
  RandomNetwork seed0(0, 0), seed1(0, 1), seed2(0, 2);
  const Evaluation a = Evaluate(seed0, planes);
  const Evaluation b = Evaluate(seed1, planes);
  const Evaluation c = Evaluate(seed2, planes);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
}

TEST(RandomNetworkTest, OutputsStayInTheirRanges) {
  // The constant seed makes the planes the same on each run, so the spread checks at the end
  // cannot fail by chance.
  std::mt19937_64 rng(12345);
  RandomNetwork network(0, 3);
  auto computation = network.CreateComputation();
  constexpr int kSamples = 500;
  for (int s = 0; s < kSamples; ++s) {
    PlaneList planes = FreshPlanes();
    for (InputPlane& plane : planes) plane.mask = rng();
    computation->PushInput(std::move(planes));
  }
  computation->RunBatch();
  // Both start at the opposite end of the range, so that real samples replace them.
  float min_value = 1, max_value = -1;
  for (int s = 0; s < kSamples; ++s) {
    const float value = computation->ValueOf(s);
    min_value = std::min(min_value, value);
    max_value = std::max(max_value, value);
    // A step of 97 visits 20 moves from 0 to 1843, which gives 10000 priors over the 500 samples.
    for (int move = 0; move < 1858; move += 97) {
      const float prior = computation->PriorOf(s, move);
      EXPECT_GE(prior, 0.0f);
      EXPECT_LT(prior, 1.0f);
    }
  }
  // The lower end is included and the upper one is not: a value may be -1 but has to stay below 1.
  EXPECT_GE(min_value, -1.0f);
  EXPECT_LT(max_value, 1.0f);
  // Unrelated samples spread over the range.
  EXPECT_LT(min_value, -0.9f);
  // If values are spread evenly, the top twentieth of the range stays empty with a chance of 0.95
  // to the power 500, so a failure here points to poor mixing.
  EXPECT_GT(max_value, 0.9f);
}

TEST(RandomNetworkTest, EmptyComputationRuns) {
  RandomNetwork network(0, 0);
  auto computation = network.CreateComputation();
  computation->RunBatch();
  EXPECT_EQ(computation->InputCount(), 0);
}

TEST(RandomNetworkTest, ReadsSeedAndDelayFromOptionsAndParents) {
  struct Case {
    std::string parent_text, text;
    int delay, seed;
  };
  // A key in the child's own text wins over the parent, and a key missing there is looked up in
  // the parent: seed=3,delay=9 above seed=-4 gives delay 9 and seed -4.
  const Case cases[] = {
      {"", "seed=7,delay=20", 20, 7}, {"", "", 0, 0},
      {"seed=3", "delay=5", 5, 3},    {"seed=3,delay=9", "seed=-4", 9, -4},
      {"", "seed=7.5,delay=x", 0, 0},  // Not integers: ignored.
  };
  for (const Case& c : cases) {
    OptionsDict parent;
    parent.ParseText(c.parent_text);
    OptionsDict options(&parent);
    options.ParseText(c.text);
    const RandomNetwork random(options);
    EXPECT_EQ(random.delay_ms(), c.delay) << c.parent_text << "|" << c.text;
    EXPECT_EQ(random.seed(), c.seed) << c.parent_text << "|" << c.text;
  }
}

}  // namespace
}  // namespace torvex
