// The "check" backend: its verdicts, error display and histogram over
// random and probe children, its construction messages, and the error
// histogram's bins and chart.
#include "neural/network_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "neural/factory.h"
#include "neural/network_random.h"
#include "neural/weights_writer.h"
#include "probe_backend.h"
#include "proto/net.pb.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {
namespace {

using probe::NumberedPlanes;

// A final newline yields no extra empty string, because getline stops at the end of the stream.
// The exact line counts in the display and chart tests depend on this: "a\nb\n" gives two lines,
// not three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The match is on a whole line, so a verdict with other text before or after it does not count as
// found.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The default empty net is enough for the random and probe children, which do not read weights.
// Only the blas test passes a real one.
std::unique_ptr<Network> MakeCheck(const std::string& options_text,
                                   const pbtorvex::Net& net = {}) {
  OptionsDict options;
  options.ParseText(options_text);
  return BackendRegistry::Instance().Make("check", net, options);
}

// Runs one batch of `samples` numbered positions; returns what reached
// standard error.
std::string RunOneBatch(Network& network, int samples,
                        std::unique_ptr<NetworkComputation>* kept = nullptr) {
  auto computation = network.CreateComputation();
  // Identifiers start at 1 and restart with each call, so sample i of any batch holds the same
  // planes. VerdictPerBatch relies on this when it compares a batch with results it computes
  // itself.
  for (int i = 0; i < samples; ++i) {
    computation->PushInput(NumberedPlanes(i + 1));
  }
  ::testing::internal::CaptureStderr();
  // Capture starts after the computation is created and filled, so the returned text holds just
  // what the batch itself printed.
  computation->RunBatch();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Handing the computation over keeps its results readable after this function returns; otherwise
  // it is destroyed here.
  if (kept) *kept = std::move(computation);
  return printed;
}

TEST(IsCloseTest, AbsoluteNearZeroRelativeElsewhere) {
  struct Case {
    double a, b;
    bool close;
    double atol = 1e-5, rtol = 1e-4;
  };
  // With the default tolerances the pair -100 and -100.009 differs by 0.009, within 1e-4 *
  // 100.009, while 0.02 is beyond it. In the rows with rtol 0.5, 1.0 and 2.0 differ by exactly 0.5
  // * 2.0, so the limit itself counts as close. For 1.0 and 2.2 the difference of 1.2 exceeds 1.1.
  const Case cases[] = {
      {0.0, 0.0, true},
      {1e-7, -5e-6, true},  // relatively far apart,
                            // absolutely close
      {0.0, 2e-5, false},
      {0.5, 0.50004, true},  // within 1e-4 of 0.5
      {0.5, 0.5001, false},
      {-100.0, -100.009, true},
      {-100.0, -100.02, false},
      // The relative tolerance scales the larger magnitude: a difference
      // between rtol * min and rtol * max of the two is close; one above
      // rtol * max is not.
      {1.0, 2.0, true, 0, 0.5},
      {1.0, 2.2, false, 0, 0.5},
      {-1.0, -1.9, true, 0, 0.5},
      {-1.0, -2.1, false, 0, 0.5},
  };
  for (const Case& c : cases) {
    // Both argument orders are tried because the result must not depend on which backend's number
    // comes first.
    EXPECT_EQ(IsClose(c.a, c.b, c.atol, c.rtol), c.close) << c.a << " " << c.b;
    EXPECT_EQ(IsClose(c.b, c.a, c.atol, c.rtol), c.close) << c.b << " " << c.a;
  }
}

TEST(CheckNetworkTest, VerdictPerBatch) {
  struct Case {
    const char* options;
    std::string verdict;
  };
  const std::string failed = "*** ERROR check failed for a batch of 3";
  // Each entry uses freq=1 so that no batch goes unchecked. Different seeds spoil values and
  // priors together, whereas a probe offset spoils just one of them, which separates the three
  // failure texts. The value offset of 0.05 passes under atol=0.1 and fails under atol=0.01, with
  // rtol at zero so that the absolute limit alone decides.
  const Case cases[] = {
      {"freq=1,(backend=random),(backend=random)",
       "Check passed for a batch of 3."},
      {"freq=1.0,(backend=random,seed=1),(backend=random,seed=2)",
       failed + " both value and policy incorrect."},
      {"freq=1,(backend=probe,value_offset=0.01),(backend=random)",
       failed + " value incorrect (but policy ok)."},
      {"freq=1,(backend=random),(backend=probe,policy_offset=0.01)",
       failed + " policy incorrect (but value ok)."},
      // The tolerances decide.
      {"freq=1,atol=0.1,rtol=0.0,(backend=probe,value_offset=0.05),"
       "(backend=random)",
       "Check passed for a batch of 3."},
      {"freq=1,atol=0.01,rtol=0.0,(backend=probe,value_offset=0.05),"
       "(backend=random)",
       failed + " value incorrect (but policy ok)."},
      // A check of multiplexing against the plain random backend.
      {"freq=1,(backend=multiplexing,threads=2,x(backend=random)),"
       "(backend=random)",
       "Check passed for a batch of 3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Network> network = MakeCheck(c.options);
    ::testing::internal::GetCapturedStderr();
    std::unique_ptr<NetworkComputation> computation;
    // One network runs three batches, so the verdict has to appear again for each new computation
    // and not just for the first.
    for (int batch = 0; batch < 3; ++batch) {
      const std::vector<std::string> lines =
          Lines(RunOneBatch(*network, 3, &computation));
      EXPECT_TRUE(Contains(lines, c.verdict))
          << ::testing::PrintToString(lines);
    }
    // The search reads the working backend's results.
    ASSERT_EQ(computation->InputCount(), 3);
    OptionsDict working_options;
    working_options.ParseText(c.options);
    // The first child without a name is stored under "[0]", and it is the working backend. In the
    // multiplexing entry this is the wrapper's own dictionary, which has neither seed nor offset,
    // so both fall back to 0, matching the random backend inside it.
    const OptionsDict& first = working_options.Subdict("[0]");
    const float offset = first.ValueOr<float>("value_offset", 0);
    RandomNetwork working(0, first.ValueOr<int>("seed", 0));
    auto expected = working.CreateComputation();
    for (int i = 0; i < 3; ++i) expected->PushInput(NumberedPlanes(i + 1));
    expected->RunBatch();
    for (int i = 0; i < 3; ++i) {
      // Exact equality holds because the probe performs the same float addition on the same random
      // value. A result taken from the reference would miss the offset, or come from the wrong
      // seed. Priors need no correction here since no entry puts policy_offset on the first child.
      EXPECT_EQ(computation->ValueOf(i), expected->ValueOf(i) + offset);
      EXPECT_EQ(computation->PriorOf(i, 17), expected->PriorOf(i, 17));
    }
  }
}

TEST(CheckNetworkTest, FrequencyZeroNeverChecksOneAlwaysDoes) {
  struct Case {
    const char* freq;
    size_t reference_batches;
  };
  // Each frequency is written both as an integer and as a decimal, since the option has to be
  // accepted in either form.
  for (const Case& c :
       {Case{"0", 0}, Case{"0.0", 0}, Case{"1", 20}, Case{"1.0", 20}}) {
    SCOPED_TRACE(c.freq);
    // The records are global to the program, and tags such as "w" would otherwise carry over batch
    // counts from the previous loop pass.
    probe::ResetRecords();
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Network> network =
        MakeCheck(std::string("freq=") + c.freq +
                  ",a(backend=probe,tag=w),b(backend=probe,tag=r)");
    const std::vector<std::string> built =
        Lines(::testing::internal::GetCapturedStderr());
    const std::string rate =
        c.reference_batches ? "Check rate: 100%." : "Check rate: 0%.";
    EXPECT_TRUE(Contains(built, rate)) << ::testing::PrintToString(built);
    for (int i = 0; i < 20; ++i) RunOneBatch(*network, 2);
    // The working backend has to run all 20 batches whatever the frequency is; the frequency
    // affects just the count of the reference.
    EXPECT_EQ(probe::BatchSizes("w").size(), 20u);
    EXPECT_EQ(probe::BatchSizes("r").size(), c.reference_batches);
  }
}

TEST(CheckNetworkTest, ConstructionMessages) {
  struct Case {
    const char* options;
    std::vector<std::string> lines;
  };
  // In the second entry probe is the working backend although random is written first, so bare
  // names are not taken in the order of the text. The fourth shows that an unknown mode falls back
  // to plain checking. The last one names a third backend that does not exist and still builds, so
  // extra children must be dropped before anything tries to create them.
  const Case cases[] = {
      {"w(backend=random),r(backend=random)",
       {"Working backend set to random.", "Reference backend set to random.",
        "Check mode: check only with relative tolerance 1.0e-04, absolute "
        "tolerance 1.0e-05.",
        "Check rate: 20%."}},
      {"mode=display,freq=0.05,random,probe",
       {"Working backend set to probe.", "Reference backend set to random.",
        "Check mode: error display.", "Check rate: 5%."}},
      {"mode=histo,rtol=0.25,(backend=random),(backend=random)",
       {"Check mode: histogram.", "Check rate: 20%."}},
      {"mode=other,atol=1,rtol=0.003,(backend=random),(backend=random)",
       {"Check mode: check only with relative tolerance 3.0e-03, absolute "
        "tolerance 1.0e+00."}},
      {"a(backend=random),b(backend=random),c(backend=nosuch)",
       {"Warning, cannot check more than two backends",
        "Working backend set to random.", "Reference backend set to random."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Network> network = MakeCheck(c.options);
    const std::vector<std::string> lines =
        Lines(::testing::internal::GetCapturedStderr());
    for (const std::string& line : c.lines) {
      // Each entry lists just the lines it cares about; other output and the order of the lines
      // are left open.
      EXPECT_TRUE(Contains(lines, line))
          << line << " in " << ::testing::PrintToString(lines);
    }
  }
}

TEST(CheckNetworkTest, MissingOrBrokenChildrenReportTheirError) {
  struct Case {
    const char* options;
    const char* message;
  };
  // The empty options name no child at all, yet the error names a backend, because a default is
  // chosen for the missing ones. In the other two entries the first child is valid and the error
  // comes from the second.
  const Case cases[] = {
      {"", "Unknown backend: opencl"},
      {"a(backend=random),b(backend=probe,fail=load)", "probe cannot load"},
      {"a(backend=random),b(backend=nosuch)", "Unknown backend: nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ::testing::internal::CaptureStderr();
    try {
      MakeCheck(c.options);
      // ADD_FAILURE records the failure without leaving the function, so the capture below is
      // still closed and the next loop pass can start its own.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(CheckNetworkTest, ChildThrowingInABatchFailsTheBatch) {
  ::testing::internal::CaptureStderr();
  // The child set to fail is the reference, and freq=1 makes sure that it runs. Its exception has
  // to reach the caller of RunBatch instead of being turned into a verdict.
  std::unique_ptr<Network> network =
      MakeCheck("freq=1,(backend=random),(backend=probe,fail=marked)");
  ::testing::internal::GetCapturedStderr();
  auto computation = network->CreateComputation();
  PlaneList planes = NumberedPlanes(1);
  // The probe looks for the marker in the mask of plane 1, which NumberedPlanes leaves untouched,
  // so ordinary numbered inputs do not trigger the failure.
  planes[1].mask = probe::kFailMarker;
  computation->PushInput(std::move(planes));
  try {
    computation->RunBatch();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "probe batch failed");
  }
}

TEST(CheckNetworkTest, DisplayPrintsTheLargestErrors) {
  struct Case {
    const char* options;
    std::string value, policy;
  };
  // The relative error prints as 1.0e+00 once some prior among the 4 * 1858 is close enough to
  // zero: a prior of 0.01 gives 2 / 2.01 = 0.995, which rounds up at one decimal.
  const Case cases[] = {
      {"mode=display,freq=1,(backend=random),(backend=random)",
       "  value: absolute: 0.0e+00, relative: 0.0e+00.",
       "  policy: absolute: 0.0e+00, relative: 0.0e+00."},
      // Priors of the random backend lie in [0, 1): an offset of 2 is
      // relatively at least 2/3 and at most 1 of the larger one.
      {"mode=display,freq=1,(backend=probe,policy_offset=2.0),(backend=random)",
       "  value: absolute: 0.0e+00, relative: 0.0e+00.",
       "  policy: absolute: 2.0e+00, relative: 1.0e+00."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Network> network = MakeCheck(c.options);
    ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> lines = Lines(RunOneBatch(*network, 4));
    // The whole output is compared, so a verdict line printed in display mode would fail the test.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "maximum error for a batch of 4:", c.value, c.policy}));
  }
}

TEST(CheckNetworkTest, HistogramModeDrawsItsChart) {
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Network> network = MakeCheck(
      "mode=histo,freq=1,(backend=random),(backend=probe,value_offset=0.5)");
  ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = Lines(RunOneBatch(*network, 2));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Absolute error histogram for a batch of 2");
  // 2 value errors of 0.5 against 2 * 1858 exact priors: the zero bin
  // holds nearly everything, so every row from 100 % down is drawn.
  ErrorHistogram expected;
  // The expected histogram is filled by hand with the same number of entries: 3716 zeros out of
  // 3718, or about 99.95 %.
  for (int i = 0; i < 2; ++i) {
    expected.Add(0.5);
    for (int m = 0; m < 1858; ++m) expected.Add(0.0);
  }
  // One title line, 100 rows of one percent each, and two lines for the axis and its labels.
  EXPECT_EQ(lines.size(), 1u + 100u + 2u);
  std::string chart;
  // Lines() removed the newlines, so they are put back before the comparison with the chart text.
  for (size_t i = 1; i < lines.size(); ++i) chart += lines[i] + "\n";
  EXPECT_EQ(chart, expected.Chart());
  // Seven characters of label and border come before the bins, so the eighth is the zero bin,
  // filled right up to the top row.
  EXPECT_EQ(lines[1].substr(0, 8), "    1 +#");
}

TEST(ErrorHistogramTest, BinsAreLogarithmic) {
  struct Case {
    double x;
    int bin;
  };
  // There are five bins to a factor of ten: 1.0 is in bin 79, 10 in 84, and 1e-15 lies 15 * 5 = 75
  // bins lower, in 4. Signs are ignored. Zero and anything too small share bin 0, and large values
  // collect in bin 88.
  const Case cases[] = {
      {0.0, 0},   {-0.0, 0},  {1e-16, 0}, {1e-15, 4},  {1.0, 79},    {-1.0, 79},
      {10.0, 84}, {20.0, 86}, {99.0, 88}, {100.0, 88}, {1000.0, 88},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorHistogram::BinOf(c.x), c.bin) << c.x;
  }
  ErrorHistogram histogram;
  // Zero and 1e-16 meet in bin 0 and the two ones in bin 79, so largest(), the highest count of a
  // single bin, is 2.
  for (double x : {0.0, 1.0, -1.0, 1e-16}) histogram.Add(x);
  EXPECT_EQ(histogram.total(), 4);
  EXPECT_EQ(histogram.largest(), 2);
  EXPECT_EQ(histogram.Count(0), 2);
  EXPECT_EQ(histogram.Count(79), 2);
  EXPECT_EQ(histogram.Count(1), 0);
  EXPECT_EQ(histogram.Count(87), 0);
}

TEST(ErrorHistogramTest, ChartLayout) {
  // Three bins of one third each: rows from 35 % down, '#' from 33 % down.
  ErrorHistogram histogram;
  for (double x : {0.0, 1.0, 1e-5}) histogram.Add(x);
  // Row i stands i hundredths below the top one: 0.35 at row 0, 0.3 at row 5, 0.05 at row 30.
  // These multiples of 0.05 carry a label and a plus at the border, the others a bar.
  const std::vector<std::string> lines = Lines(histogram.Chart());
  ASSERT_EQ(lines.size(), 35u + 2u);
  const std::string blank(89, ' ');
  std::string bars = blank;
  // The value 1e-5 lies five decades below 1.0, hence bin 79 - 25 = 54.
  for (int bin : {0, 54, 79}) bars[bin] = '#';
  EXPECT_EQ(lines[0], " 0.35 +" + blank + "+");
  EXPECT_EQ(lines[1], "      |" + bars + "|");
  EXPECT_EQ(lines[5], "  0.3 +" + bars + "+");
  EXPECT_EQ(lines[30], " 0.05 +" + bars + "+");
  EXPECT_EQ(lines[34], "      |" + bars + "|");
  std::string axis = "      +";
  // The pluses fall on columns 4, 9 and so on up to 79, the bins of 1e-15, 1e-14 and 1.0. The
  // eighteenth lands on column 89, just past the last bin, and closes the border.
  for (int i = 0; i < 18; ++i) axis += "----+";
  EXPECT_EQ(lines[35], axis);
  EXPECT_EQ(lines[36],
            "   -inf  -15  -14  -13  -12  -11  -10   -9   -8   -7   -6   -5"
            "   -4   -3   -2   -1    0    1  +inf ");
}

// A small real network for the backends that need weights.
pbtorvex::Net SmallNet() {
  RandomNetShape shape;
  shape.blocks = 1;
  shape.filters = 8;
  return MakeRandomNet(shape);
}

TEST(CheckNetworkTest, BlasThroughEachWrapperAgainstBlasPasses) {
  const std::vector<std::string> names = BackendRegistry::Instance().Names();
  // The skip leaves the test at once, so a program without blas reports it as skipped and not as
  // failed.
  if (std::find(names.begin(), names.end(), "blas") == names.end()) {
    GTEST_SKIP() << "the blas backend is not built into this program";
  }
  // The working backend wraps blas; the reference is the default one, blas
  // with no options. Batches of 5 are split, merged or passed on whole.
  const char* workings[] = {
      "w(backend=multiplexing,x(backend=blas))",
      "w(backend=demux,a(backend=blas),b(backend=blas))",
      "w(backend=roundrobin,a(backend=blas),b(backend=blas))",
  };
  const pbtorvex::Net net = SmallNet();
  for (const char* working : workings) {
    SCOPED_TRACE(working);
    ::testing::internal::CaptureStderr();
    // Only a working child is given, so the reference has to be filled in by default.
    std::unique_ptr<Network> network =
        MakeCheck(std::string("freq=1,") + working, net);
    const std::vector<std::string> built =
        Lines(::testing::internal::GetCapturedStderr());
    // This confirms the comparison really is against blas; with another default backend the
    // verdicts below would mean something else.
    EXPECT_TRUE(Contains(built, "Reference backend set to blas."));
    // Five samples cannot be divided evenly between the two demux children, and three batches are
    // more than roundrobin has children.
    for (int batch = 0; batch < 3; ++batch) {
      const std::vector<std::string> lines = Lines(RunOneBatch(*network, 5));
      EXPECT_TRUE(Contains(lines, "Check passed for a batch of 5."))
          << ::testing::PrintToString(lines);
    }
  }
}

}  // namespace
}  // namespace torvex
