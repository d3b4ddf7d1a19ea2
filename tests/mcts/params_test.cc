/*
 * Checks the search options from declaration to use: how they are listed over UCI, parsed from
 * flags, range-checked, turned into a typed settings object, and used in the exploration and
 * unvisited-child formulas. Most tests build an Options helper, whose parser owns the values, then
 * construct SearchSettings over those values and read its accessors. The settings refer back to
 * the parser's storage, so the helper must outlive them. Changes made through the parser reach a
 * live settings object only after a reload, and then only for some fields. The approximate log and
 * power functions are tested first against pinned results, because the exploration formula's
 * expected numbers include their error.
 */
#include "mcts/params.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "mcts/node.h"
#include "utils/exception.h"
#include "utils/optionsparser.h"

namespace torvex {
namespace {

// A parser with the search options declared and the given flags applied.
struct Options {
  // Declaration has to come before parsing, since the parser can only match flags it knows. The
  // check is EXPECT rather than ASSERT because ASSERT returns from the enclosing function with a
  // value, which a constructor cannot do; after a bad flag the test therefore carries on with the
  // failure recorded.
  explicit Options(const std::vector<std::string>& flags = {}) {
    DeclareSearchOptions(&parser);
    EXPECT_TRUE(parser.ParseArguments(flags));
  }
  OptionsParser parser;
};

TEST(SearchOptionsTest, UciListingShowsKindsDefaultsAndRanges) {
  Options options;
  // The whole vector is compared, so the order and number of options matter as well as their text.
  // Adding, removing or moving a declaration means editing this list. Integers are listed as spin
  // with a range, floats as string with six decimals and no range, which is why the float limits
  // need the separate range test below.
  const std::vector<std::string> expected = {
      "option name MinibatchSize type spin default 256 min 1 max 1024",
      "option name MaxPrefetch type spin default 32 min 0 max 1024",
      "option name CPuct type string default 3.000000",
      "option name CPuctBase type string default 19652.000000",
      "option name CPuctFactor type string default 2.000000",
      "option name Temperature type string default 0.000000",
      "option name TempDecayMoves type spin default 0 min 0 max 100",
      "option name TempCutoffMove type spin default 0 min 0 max 1000",
      "option name TempEndgame type string default 0.000000",
      "option name TempValueCutoff type string default 100.000000",
      "option name TempVisitOffset type string default 0.000000",
      "option name DirichletNoise type check default false",
      "option name VerboseMoveStats type check default false",
      "option name SmartPruningFactor type string default 1.330000",
      "option name FpuStrategy type combo default reduction var reduction "
      "var absolute",
      "option name FpuReduction type string default 1.200000",
      "option name FpuValue type string default -1.000000",
      "option name CacheHistoryLength type spin default 0 min 0 max 7",
      "option name PolicyTemperature type string default 2.200000",
      "option name MaxCollisionEvents type spin default 32 min 1 max 1024",
      "option name MaxCollisionVisits type spin default 9999 min 1 max "
      "1000000",
      "option name OutOfOrderEval type check default true",
      "option name SyzygyFastPlay type check default true",
      "option name MultiPV type spin default 1 min 1 max 500",
      "option name ScoreType type combo default centipawn var centipawn var "
      "win_percentage var Q",
      "option name HistoryFill type combo default fen_only var no var "
      "fen_only var always",
  };
  EXPECT_EQ(options.parser.UciOptionLines(), expected);
}

// Covers the integer and float options; the check and combo kinds have no numeric range. Both
// limits must be accepted and a value just beyond each must throw, so an inclusive bound turned
// exclusive, or a shifted limit, fails here.
TEST(SearchOptionsTest, NumericRangesAreEnforced) {
  struct Case {
    const char* uci;
    const char* min;
    const char* max;
    // Rejected values sit close to the limit in the option's own type: one step away for integers,
    // such as 0 and 1025 around 1..1024, and a fraction away for most floats, such as 0.09 under
    // 0.1.
    const char* below;
    const char* above;
  };
  const Case cases[] = {
      {"MinibatchSize", "1", "1024", "0", "1025"},
      {"MaxPrefetch", "0", "1024", "-1", "1025"},
      {"CPuct", "0", "100", "-0.01", "100.5"},
      {"CPuctBase", "1", "1000000000", "0.5", "2000000000"},
      {"CPuctFactor", "0", "1000", "-1", "1001"},
      {"Temperature", "0", "100", "-0.5", "101"},
      {"TempDecayMoves", "0", "100", "-1", "101"},
      {"TempCutoffMove", "0", "1000", "-1", "1001"},
      {"TempEndgame", "0", "100", "-1", "100.1"},
      {"TempValueCutoff", "0", "100", "-1", "100.1"},
      // The lower bound is the float 0xBF7FFF58; the next float down is out.
      {"TempVisitOffset", "-0.99999", "1000", "-0.99999005", "1000.5"},
      {"SmartPruningFactor", "0", "10", "-0.1", "10.5"},
      {"FpuReduction", "-100", "100", "-100.5", "100.5"},
      {"FpuValue", "-1", "1", "-1.01", "1.01"},
      {"CacheHistoryLength", "0", "7", "-1", "8"},
      {"PolicyTemperature", "0.1", "10", "0.09", "10.1"},
      {"MaxCollisionEvents", "1", "1024", "0", "1025"},
      {"MaxCollisionVisits", "1", "1000000", "0", "1000001"},
      {"MultiPV", "1", "500", "0", "501"},
  };
  for (const Case& c : cases) {
    // A fresh parser for each row keeps values set for one option from influencing the next.
    Options options;
    EXPECT_NO_THROW(options.parser.SetFromUci(c.uci, c.min)) << c.uci;
    EXPECT_NO_THROW(options.parser.SetFromUci(c.uci, c.max)) << c.uci;
    EXPECT_THROW(options.parser.SetFromUci(c.uci, c.below), Exception) << c.uci;
    EXPECT_THROW(options.parser.SetFromUci(c.uci, c.above), Exception) << c.uci;
  }
}

// Values are set by UCI name but the message must quote the long command-line flag, so CPuct is
// reported as --cpuct. The rows take one option of each kind: integer, float, choice and boolean.
TEST(SearchOptionsTest, RangeMessagesNameTheFlag) {
  struct Case {
    const char* uci;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"MinibatchSize", "1025",
       "Flag '--minibatch-size' must be between 1 and 1024."},
      {"CPuct", "101", "Flag '--cpuct' must be between 0 and 100."},
      {"FpuStrategy", "relative",
       "Flag '--fpu-strategy' must be one of the following values: reduction "
       "absolute."},
      {"DirichletNoise", "yes",
       "Flag '--noise' must be either 'true' or 'false'."},
  };
  for (const Case& c : cases) {
    Options options;
    try {
      options.parser.SetFromUci(c.uci, c.value);
      // Reached only when the bad value was accepted without an exception; without this line such
      // a row would pass silently.
      ADD_FAILURE() << c.uci << " accepted " << c.value;
    } catch (const Exception& e) {
      // Compares the characters, not the pointers, as what() returns a C string.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Walks the option specs in the same order as the UCI listing. A new option should be added to
// both lists, since nothing here detects one that is left out.
TEST(SearchOptionsTest, OnlyNoiseHasAShortFlag) {
  const OptionSpec* specs[] = {
      &SearchSettings::kMiniBatchSizeId,
      &SearchSettings::kMaxPrefetchBatchId,
      &SearchSettings::kCpuctId,
      &SearchSettings::kCpuctBaseId,
      &SearchSettings::kCpuctFactorId,
      &SearchSettings::kTemperatureId,
      &SearchSettings::kTempDecayMovesId,
      &SearchSettings::kTemperatureCutoffMoveId,
      &SearchSettings::kTemperatureEndgameId,
      &SearchSettings::kTemperatureWinpctCutoffId,
      &SearchSettings::kTemperatureVisitOffsetId,
      &SearchSettings::kNoiseId,
      &SearchSettings::kVerboseStatsId,
      &SearchSettings::kSmartPruningFactorId,
      &SearchSettings::kFpuStrategyId,
      &SearchSettings::kFpuReductionId,
      &SearchSettings::kFpuValueId,
      &SearchSettings::kCacheHistoryLengthId,
      &SearchSettings::kPolicySoftmaxTempId,
      &SearchSettings::kMaxCollisionEventsId,
      &SearchSettings::kMaxCollisionVisitsId,
      &SearchSettings::kOutOfOrderEvalId,
      &SearchSettings::kSyzygyFastPlayId,
      &SearchSettings::kMultiPvId,
      &SearchSettings::kScoreTypeId,
      &SearchSettings::kHistoryFillId,
  };
  for (const OptionSpec* spec : specs) {
    EXPECT_FALSE(spec->help.empty()) << spec->long_flag;
    // The noise option is recognised by the address of its spec, so this relies on the specs being
    // single shared objects. A zero character means that no short flag exists.
    EXPECT_EQ(spec->short_flag, spec == &SearchSettings::kNoiseId ? 'n' : '\0')
        << spec->long_flag;
  }
  // Shows that the short letter is also parsed and reaches the settings, not merely stored in the
  // spec.
  Options options({"-n"});
  EXPECT_TRUE(SearchSettings(options.parser.Values()).noise());
}

TEST(SearchOptionsTest, HelpTextsAreKeptVerbatim) {
  EXPECT_EQ(SearchSettings::kCpuctId.help,
            "cpuct_init constant from \"UCT search\" algorithm. Higher values "
            "promote more exploration/wider search, lower values promote more "
            "confidence/deeper search.");
  EXPECT_EQ(SearchSettings::kMaxCollisionEventsId.help,
            "Allowed node collision events, per batch.");
  EXPECT_EQ(SearchSettings::kFpuValueId.help,
            "\"First Play Urgency\" value. When FPU strategy is \"absolute\", "
            "value of unvisited node is assumed to be equal to this value, "
            "and does not depend on parent eval.");
  Options options;
  const std::string help = options.parser.HelpText();
  EXPECT_NE(help.find("--minibatch-size=1..1024"), std::string::npos);
  EXPECT_NE(help.find("--[no-]noise"), std::string::npos);
  // Help prints float limits with two decimals, so the real lower limit of -0.99999 appears as
  // -1.00, although -1 itself is out of range.
  EXPECT_NE(help.find("--temp-visit-offset=-1.00..1000.00"), std::string::npos);
}

// Floats are compared exactly, so a default such as 1.33 must arrive as the same nearest float as
// the literal 1.33f, with no tolerance for extra rounding on the way.
TEST(SearchSettingsTest, DefaultValues) {
  Options options;
  const SearchSettings s(options.parser.Values());
  EXPECT_EQ(s.minibatch_size(), 256);
  EXPECT_EQ(s.cpuct(), 3.0f);
  EXPECT_EQ(s.cpuct_base(), 19652.0f);
  EXPECT_EQ(s.cpuct_factor(), 2.0f);
  EXPECT_FALSE(s.noise());
  EXPECT_EQ(s.smart_pruning_factor(), 1.33f);
  EXPECT_FALSE(s.fpu_absolute());
  EXPECT_EQ(s.fpu_reduction(), 1.2f);
  EXPECT_EQ(s.fpu_value(), -1.0f);
  EXPECT_EQ(s.cache_history_length(), 0);
  EXPECT_EQ(s.policy_softmax_temp(), 2.2f);
  EXPECT_EQ(s.max_collision_events(), 32);
  EXPECT_EQ(s.max_collision_visits(), 9999);
  EXPECT_TRUE(s.out_of_order_eval());
  EXPECT_TRUE(s.syzygy_fast_play());
  EXPECT_EQ(s.history_fill(), HistoryFillMode::kFenOnly);
  EXPECT_EQ(s.GetMaxPrefetch(), 32);
  EXPECT_EQ(s.GetTemperature(), 0.0f);
  EXPECT_EQ(s.GetTempDecayMoves(), 0);
  EXPECT_EQ(s.GetTempCutoffMove(), 0);
  EXPECT_EQ(s.GetTempEndgame(), 0.0f);
  EXPECT_EQ(s.GetTempValueCutoff(), 100.0f);
  EXPECT_EQ(s.GetTempVisitOffset(), 0.0f);
  EXPECT_FALSE(s.GetVerboseMoveStats());
  EXPECT_EQ(s.GetMultiPv(), 1);
  EXPECT_EQ(s.GetScoreType(), "centipawn");
  // Compares addresses: the settings must hand back the parser's own value store, not a copy.
  // Reloading depends on this, because later changes are written to that store.
  EXPECT_EQ(&s.options(), &options.parser.Values());
}

// Each flag differs from its default, so an accessor that ignored its option and returned the
// default would fail. The fractions used, such as 1.25 and -0.5, are exact in binary, which makes
// exact comparison sound. Booleans are switched off in both accepted spellings, the --no- prefix
// and =false.
TEST(SearchSettingsTest, ReadsEveryFieldFromTheOptions) {
  Options options({"--minibatch-size=17",
                   "--cpuct=1.5",
                   "--cpuct-base=100",
                   "--cpuct-factor=0.5",
                   "--noise",
                   "--smart-pruning-factor=0",
                   "--fpu-strategy=absolute",
                   "--fpu-reduction=-0.25",
                   "--fpu-value=0.5",
                   "--cache-history-length=7",
                   "--policy-softmax-temp=1",
                   "--max-collision-events=3",
                   "--max-collision-visits=40",
                   "--no-out-of-order-eval",
                   "--syzygy-fast-play=false",
                   "--history-fill=always",
                   "--max-prefetch=0",
                   "--temperature=1.25",
                   "--tempdecay-moves=10",
                   "--temp-cutoff-move=40",
                   "--temp-endgame=0.5",
                   "--temp-value-cutoff=5",
                   "--temp-visit-offset=-0.5",
                   "--verbose-move-stats",
                   "--multipv=4",
                   "--score-type=Q"});
  const SearchSettings s(options.parser.Values());
  EXPECT_EQ(s.minibatch_size(), 17);
  EXPECT_EQ(s.cpuct(), 1.5f);
  EXPECT_EQ(s.cpuct_base(), 100.0f);
  EXPECT_EQ(s.cpuct_factor(), 0.5f);
  EXPECT_TRUE(s.noise());
  EXPECT_EQ(s.smart_pruning_factor(), 0.0f);
  EXPECT_TRUE(s.fpu_absolute());
  EXPECT_EQ(s.fpu_reduction(), -0.25f);
  EXPECT_EQ(s.fpu_value(), 0.5f);
  EXPECT_EQ(s.cache_history_length(), 7);
  EXPECT_EQ(s.policy_softmax_temp(), 1.0f);
  EXPECT_EQ(s.max_collision_events(), 3);
  EXPECT_EQ(s.max_collision_visits(), 40);
  EXPECT_FALSE(s.out_of_order_eval());
  EXPECT_FALSE(s.syzygy_fast_play());
  EXPECT_EQ(s.history_fill(), HistoryFillMode::kAlways);
  EXPECT_EQ(s.GetMaxPrefetch(), 0);
  EXPECT_EQ(s.GetTemperature(), 1.25f);
  EXPECT_EQ(s.GetTempDecayMoves(), 10);
  EXPECT_EQ(s.GetTempCutoffMove(), 40);
  EXPECT_EQ(s.GetTempEndgame(), 0.5f);
  EXPECT_EQ(s.GetTempValueCutoff(), 5.0f);
  EXPECT_EQ(s.GetTempVisitOffset(), -0.5f);
  EXPECT_TRUE(s.GetVerboseMoveStats());
  EXPECT_EQ(s.GetMultiPv(), 4);
  EXPECT_EQ(s.GetScoreType(), "Q");
}

// Ties each history-fill text to its enum value, so reordering either the choices or the enum
// cannot silently swap meanings.
TEST(SearchSettingsTest, HistoryFillAndFpuStrategyTexts) {
  struct Case {
    const char* flag;
    HistoryFillMode fill;
  };
  const Case cases[] = {
      {"--history-fill=no", HistoryFillMode::kNo},
      {"--history-fill=fen_only", HistoryFillMode::kFenOnly},
      {"--history-fill=always", HistoryFillMode::kAlways},
  };
  for (const Case& c : cases) {
    Options options({c.flag});
    EXPECT_EQ(SearchSettings(options.parser.Values()).history_fill(), c.fill)
        << c.flag;
  }
  // Passes the default strategy explicitly; the absolute strategy is covered by the test that sets
  // every flag.
  Options reduction({"--fpu-strategy=reduction"});
  EXPECT_FALSE(SearchSettings(reduction.parser.Values()).fpu_absolute());
}

// Separates two groups of fields. MultiPV and ScoreType are re-read by ReloadLiveValues, while
// cpuct keeps the value seen at construction, so a running search cannot have its exploration
// constant changed midway.
TEST(SearchSettingsTest, OnlyLiveValuesFollowChangesAndOnlyOnReload) {
  Options options;
  SearchSettings s(options.parser.Values());
  options.parser.SetFromUci("MultiPV", "3");
  options.parser.SetFromUci("CPuct", "5");
  options.parser.SetFromUci("ScoreType", "win_percentage");
  EXPECT_EQ(s.GetMultiPv(), 1);  // not before the owner reloads
  s.ReloadLiveValues();
  EXPECT_EQ(s.GetMultiPv(), 3);
  EXPECT_EQ(s.GetScoreType(), "win_percentage");
  EXPECT_EQ(s.cpuct(), 3.0f);  // fixed for the settings' lifetime
  // New settings built from the same store see 5, which proves that the change was stored and that
  // the old object's 3 came from its own saved copy.
  EXPECT_EQ(SearchSettings(options.parser.Values()).cpuct(), 5.0f);
}

// ------------------------------------------------------------- Formulas

TEST(FastMathTest, FastLog2MatchesTheFormula) {
  // Reference values of the quadratic approximation, computed independently
  // in single precision.
  struct Case {
    float x;
    float expected;
  };
  // The approximation is not exact even at 1, where it gives about 7.6e-6 instead of 0. The
  // exponent adds a whole number to the result for the mantissa: 3 is 1.5 times 2, so its result
  // is that of 1.5 plus one, 0.58567 becoming 1.58567.
  const Case cases[] = {
      {1.0f, 7.62939453125e-06f},    {1.5f, 0.5856704711914062f},
      {2.0f, 1.0000076293945312f},   {3.0f, 1.5856704711914062f},
      {0.1f, -3.3177566528320312f},  {10.0f, 3.3142547607421875f},
      {1e-6f, -19.935577392578125f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(FastLog2(c.x), c.expected, 1e-6f) << c.x;
  }
  // Multiplying by 1.07 spreads about 300 points over nine decades and many mantissas, bounding
  // the absolute error against the true logarithm. ASSERT stops at the first miss instead of
  // reporting hundreds.
  for (float x = 1e-3f; x < 1e6f; x *= 1.07f) {
    ASSERT_NEAR(FastLog2(x), std::log2(x), 0.009f) << x;
  }
}

TEST(FastMathTest, FastPow2MatchesTheFormula) {
  struct Case {
    float x;
    float expected;
  };
  // Negative inputs must split by rounding down, not towards zero: -3.25 is -4 plus 0.75, so it
  // shares its fraction with 2.75 and both results are 1.68557 times a power of two, 1/16 and 4.
  // -126 gives the smallest normal float, and anything below it gives 0.
  const Case cases[] = {
      {0.0f, 1.0f},
      {0.5f, 1.4140914678573608f},
      {-0.5f, 0.7070457339286804f},
      {-3.25f, 0.10534803569316864f},
      {2.75f, 6.742274284362793f},
      {10.3f, 1257.30517578125f},
      {-126.0f, std::ldexp(1.0f, -126)},
      {-126.5f, 0.0f},
      {-1000.0f, 0.0f},
  };
  for (const Case& c : cases) {
    // The error is relative, since results range from tiny to over a thousand. When 0 is expected,
    // the divisor becomes 1 and the target 0, avoiding a division by zero.
    EXPECT_NEAR(FastPow2(c.x) / (c.expected == 0 ? 1 : c.expected),
                c.expected == 0 ? 0.0f : 1.0f, 1e-6f)
        << c.x;
  }
  // Integers are exact: the quadratic is 1 at fraction 0.
  for (int i = -126; i <= 127; ++i) {
    ASSERT_EQ(FastPow2(static_cast<float>(i)), std::ldexp(1.0f, i)) << i;
  }
  for (float x = -30.0f; x < 30.0f; x += 0.013f) {
    ASSERT_NEAR(FastPow2(x) / std::exp2(x), 1.0f, 0.004f) << x;
  }
  // Above the range the result overflows to infinity, and NaN must come out as NaN rather than as
  // either limit.
  EXPECT_TRUE(std::isinf(FastPow2(200.0f)));
  EXPECT_TRUE(std::isnan(FastPow2(std::nanf(""))));
}

// The 1% tolerance has to hold both errors: up to 0.009 in the logarithm, divided by 2.2, shifts
// the result by about 0.3%, and the power adds up to 0.4%.
TEST(FastMathTest, PolicyTemperatureRoundTrip) {
  // p^(1/T) through the two approximations, as the search applies it.
  for (float p : {0.9f, 0.5f, 0.1f, 0.01f, 1e-4f}) {
    const float approx = FastPow2(FastLog2(p) / 2.2f);
    EXPECT_NEAR(approx / std::pow(p, 1.0f / 2.2f), 1.0f, 0.01f) << p;
  }
}

TEST(CpuctTest, GrowsLogarithmicallyWithVisits) {
  Options options;
  const SearchSettings s(options.parser.Values());
  // With no visits the logarithm term should vanish, leaving cpuct itself. The next check pins the
  // small remainder: 2 times ln 2 times the 7.6e-6 that FastLog2 gives at 1, about 0.00001.
  EXPECT_NEAR(s.CpuctFor(0), 3.0f, 2e-5f);
  EXPECT_NEAR(s.CpuctFor(0), 3.0000104904174805f, 1e-6f);
  // Visits equal to the base double the ratio inside the logarithm, so the result is 3 + 2 ln 2,
  // about 4.3863. The looser check compares with the true formula, the tighter one with the
  // approximated value.
  EXPECT_NEAR(s.CpuctFor(19652), 3.0f + 2.0f * std::log(2.0f), 2e-3f);
  EXPECT_NEAR(s.CpuctFor(19652), 4.38630485534668f, 1e-5f);
  EXPECT_NEAR(s.CpuctFor(1000000), 10.904708862304688f, 1e-4f);
  float previous = s.CpuctFor(0);
  // Tripling the visits from 1000 up to 6561000 must raise the result strictly each time, so the
  // approximation may not flatten or dip between steps.
  for (uint32_t n = 1000; n < 10000000; n *= 3) {
    const float c = s.CpuctFor(n);
    EXPECT_GT(c, previous) << n;
    previous = c;
  }
}

// Equality is exact because zero times a finite logarithm adds nothing. The largest count, near
// the top of uint32_t, checks that the logarithm stays finite there.
TEST(CpuctTest, ZeroFactorMakesItConstant) {
  Options options({"--cpuct-factor=0", "--cpuct=1.7"});
  const SearchSettings s(options.parser.Values());
  for (uint32_t n : {0u, 1u, 19652u, 4000000000u}) {
    EXPECT_EQ(s.CpuctFor(n), 1.7f) << n;
  }
}

TEST(FpuTest, ValueOfUnvisitedChildren) {
  // A node with q 0.4 (for the player who moved into it) whose visited
  // children carry priors summing to 0.25 (square root 0.5).
  Node node;
  node.CreateEdges(MoveList{Move(8, 16), Move(9, 17), Move(10, 18)});
  node.edge(0).SetPrior(0.25f);
  // The visit is announced as in flight before its result is added, in the same order as for the
  // child below.
  node.AddVisitsInFlight(1);
  node.AddVisitResult(0.4f, 1);
  Node* child = node.SpawnChild(0);
  child->AddVisitsInFlight(1);
  // The child is updated directly, so the parent's q stays at 0.4, while the child's first visit
  // makes its prior of 0.25 count as visited. The other two edges remain unvisited and add
  // nothing.
  child->AddVisitResult(0.1f, 1);
  ASSERT_EQ(node.visited_prior_sum(), 0.25f);

  struct Case {
    std::vector<std::string> flags;
    bool is_root;
    float expected;
  };
  // The parent's q is negated because the children are seen from the other player's side. With the
  // default reduction, -0.4 - 1.2 * 0.5 gives -1.0; a negative reduction raises the value instead,
  // as -0.5 gives -0.15. The absolute strategy ignores q, priors, root and noise alike.
  const Case cases[] = {
      {{}, false, -0.4f - 1.2f * 0.5f},
      {{}, true, -0.4f - 1.2f * 0.5f},
      {{"--noise"}, true, -0.4f},  // no reduction at a noised root
      {{"--noise"}, false, -0.4f - 1.2f * 0.5f},
      {{"--fpu-reduction=0"}, false, -0.4f},
      {{"--fpu-reduction=-0.5"}, false, -0.4f + 0.5f * 0.5f},
      {{"--fpu-strategy=absolute", "--fpu-value=0.5"}, false, 0.5f},
      {{"--fpu-strategy=absolute", "--fpu-value=0.5"}, true, 0.5f},
      {{"--fpu-strategy=absolute", "--fpu-value=0.5", "--noise"}, true, 0.5f},
  };
  for (const Case& c : cases) {
    Options options(c.flags);
    const SearchSettings s(options.parser.Values());
    // Allows a few units of rounding, as the expected values are themselves computed in float and
    // may be evaluated in a different order.
    EXPECT_FLOAT_EQ(s.FpuFor(node, c.is_root), c.expected)
        << ::testing::PrintToString(c.flags) << " root=" << c.is_root;
  }
}

}  // namespace
}  // namespace torvex
