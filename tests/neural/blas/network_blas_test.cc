#include "neural/blas/network_blas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "neural/factory.h"
#include "neural/weights_writer.h"
#include "reference_network.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {
namespace {

using blas_backend::Bf16Supported;
using blas_backend::BlasNetwork;
using blas_backend::BlasOptions;
using blas_backend::KernelIsa;
using blas_backend::KernelIsaName;
using blas_backend::KernelIsaSupported;
using blas_backend::Precision;
using blas_backend::ReadBlasOptions;

// Float32 Winograd multiplies by transform constants up to 8 and adds up to
// 36 rounded terms per output, so its results differ from direct double
// convolution by a few ulps of the activations times those factors; through
// a tower that stays far below these bounds.
constexpr double kPolicyTolerance = 1e-4;
constexpr double kValueTolerance = 1e-3;
// precision=bf16 rounds every input of the large products to 8 significant
// bits (relative error up to 2^-9), and Winograd's output transform adds up
// 36 such products with factors up to 64, so the logits of these random
// towers (weights of order 1, peaked softmax) move by a few percent. Over
// the cases below the worst errors measured 5.5e-2 (policy, SEWideBatch37)
// and 3.1e-2 (value); a wrong wiring of a layer gives errors of the order of
// the probabilities themselves. The kernels' layout and rounding are checked
// exactly in bf16_product_test.cc.
constexpr double kBf16PolicyTolerance = 0.1;
constexpr double kBf16ValueTolerance = 0.1;

// Random positions-like inputs: sparse masks, a few full planes, values
// other than 1 (the rule-50 plane counts plies, up to 99).
PlaneList RandomInput(std::mt19937_64* random) {
  PlaneList planes(kInputPlanes);
  std::uniform_int_distribution<int> plies(0, 99);
  for (int p = 0; p < kInputPlanes; ++p) {
    planes[p].mask = (*random)() & (*random)() & (*random)();
  }
  for (int p = 104; p < 108; ++p) {
    if ((*random)() & 1) planes[p].Fill(1.0f);
  }
  planes[109].Fill(static_cast<float>(plies(*random)));
  planes[111].Fill(1.0f);
  planes[3].value = 0.5f;  // An unusual value on a sparse plane.
  return planes;
}

RandomNetShape Shape(int blocks, int filters, int se, uint64_t seed) {
  RandomNetShape shape;
  shape.blocks = blocks;
  shape.filters = filters;
  shape.se_channels = se;
  shape.policy_channels = 3;
  shape.value_channels = 2;
  shape.value_hidden = 16;
  shape.seed = seed;
  return shape;
}

struct AgreementCase {
  const char* name;
  RandomNetShape shape;
  int batch;
  int max_batch;
  int threads;
};

class BlasAgreementTest : public ::testing::TestWithParam<AgreementCase> {};

// Evaluates `batch` samples on the backend with the kernels of `isa` and
// checks every result against the reference evaluator.
void ExpectAgreementOn(KernelIsa isa, const pbtorvex::Net& net, int batch,
                       int max_batch, int threads, uint64_t seed,
                       Precision precision = Precision::kFp32) {
  SCOPED_TRACE(KernelIsaName(isa));
  SCOPED_TRACE(blas_backend::PrecisionName(precision));
  const DecodedWeights weights(net.weights());
  BlasNetwork network(net.weights(),
                      BlasOptions{max_batch, threads, isa, precision});
  ASSERT_EQ(network.kernels(), isa);
  ASSERT_EQ(network.precision(), precision);

  // At most 23 distinct inputs keep the reference fast; 23 does not divide
  // the pass sizes, so a pass reading the wrong samples is caught.
  constexpr int kDistinct = 23;
  std::mt19937_64 random(seed);
  std::vector<PlaneList> inputs;
  std::vector<reference::Evaluation> expected;
  for (int i = 0; i < std::min(kDistinct, batch); ++i) {
    inputs.push_back(RandomInput(&random));
    expected.push_back(reference::Evaluate(weights, inputs.back()));
  }

  auto computation = network.CreateComputation();
  for (int i = 0; i < batch; ++i) {
    computation->PushInput(PlaneList(inputs[i % inputs.size()]));
  }
  ASSERT_EQ(computation->InputCount(), batch);
  computation->RunBatch();

  double worst_policy = 0, worst_value = 0;
  for (int i = 0; i < batch; ++i) {
    const reference::Evaluation& want = expected[i % expected.size()];
    worst_value =
        std::max(worst_value, std::abs(computation->ValueOf(i) - want.value));
    for (int m = 0; m < 1858; ++m) {
      worst_policy = std::max(
          worst_policy, std::abs(computation->PriorOf(i, m) - want.policy[m]));
    }
  }
  char figures[64];
  std::snprintf(figures, sizeof figures, "policy %.2e value %.2e", worst_policy,
                worst_value);
  ::testing::Test::RecordProperty("worst_errors", figures);
  const bool bf16 = precision == Precision::kBf16;
  EXPECT_LE(worst_policy, bf16 ? kBf16PolicyTolerance : kPolicyTolerance);
  EXPECT_LE(worst_value, bf16 ? kBf16ValueTolerance : kValueTolerance);
  // The bfloat16 products are really used: they miss the float32 bound.
  if (bf16) {
    EXPECT_GT(worst_policy, kPolicyTolerance);
  }
  // The network must not be trivial, or agreement would prove little.
  EXPECT_GT(
      *std::max_element(expected[0].policy.begin(), expected[0].policy.end()),
      2.0 / 1858);
}

// The same on every kernel family this processor runs (AVX-512, AVX2 and
// the generic one).
void ExpectAgreement(const pbtorvex::Net& net, int batch, int max_batch,
                     int threads, uint64_t seed) {
  for (KernelIsa isa :
       {KernelIsa::kAvx512, KernelIsa::kAvx2, KernelIsa::kGeneric}) {
    if (!KernelIsaSupported(isa)) {
      std::printf("[ skipped ] %s kernels: not supported here\n",
                  KernelIsaName(isa));
      continue;
    }
    ExpectAgreementOn(isa, net, batch, max_batch, threads, seed);
  }
}

// The backend agrees with the reference for every sample, also when the
// computation is split into several passes.
TEST_P(BlasAgreementTest, MatchesReferenceEvaluator) {
  const AgreementCase& c = GetParam();
  ExpectAgreement(MakeRandomNet(c.shape), c.batch, c.max_batch, c.threads,
                  c.shape.seed);
}

// The same with bfloat16 products, within the looser bounds above.
TEST_P(BlasAgreementTest, MatchesReferenceEvaluatorInBf16) {
  if (!Bf16Supported()) {
    GTEST_SKIP() << "this processor lacks AVX-512 BF16, so precision=bf16 "
                    "cannot run here";
  }
  const AgreementCase& c = GetParam();
  ExpectAgreementOn(KernelIsa::kAvx512, MakeRandomNet(c.shape), c.batch,
                    c.max_batch, c.threads, c.shape.seed, Precision::kBf16);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, BlasAgreementTest,
    ::testing::Values(
        AgreementCase{"ClassicalBatch1", Shape(2, 16, 0, 1), 1, 256, 1},
        AgreementCase{"ClassicalBatch7", Shape(2, 16, 0, 2), 7, 256, 3},
        AgreementCase{"ClassicalBatch300Split", Shape(1, 8, 0, 3), 300, 128, 4},
        AgreementCase{"SEBatch1", Shape(2, 16, 4, 4), 1, 256, 2},
        AgreementCase{"SEBatch7", Shape(2, 12, 3, 5), 7, 256, 1},
        AgreementCase{"SEBatch300Split", Shape(1, 8, 2, 6), 300, 100, 3},
        AgreementCase{"NoBlocks", Shape(0, 5, 0, 7), 7, 3, 2},
        AgreementCase{"SEWideBatch37", Shape(2, 40, 8, 8), 37, 256, 3},
        // An odd channel count: bf16 rounds V after the float transform.
        AgreementCase{"ClassicalOddFiltersBatch5", Shape(1, 7, 0, 13), 5, 256,
                      2},
        // 25 positions over 6 tasks: shares of 4 and 5.
        AgreementCase{"SEBatch25SixThreads", Shape(1, 8, 2, 12), 25, 256, 6},
        // 128 filters: a single position runs as direct convolution.
        AgreementCase{"SEDirectBatch1", Shape(1, 128, 16, 9), 1, 256, 2},
        AgreementCase{"ClassicalDirectBatch1", Shape(1, 128, 0, 10), 1, 256, 1},
        AgreementCase{"ClassicalWinogradBatch2", Shape(1, 128, 0, 11), 2, 256,
                      1},
        // Fewer positions than threads: every layer is cut across the pool
        // (direct convolution of 192 filters in 4 column parts of 3 panels;
        // Winograd by elements and columns, the heads' products by columns
        // or rows, SE by positions).
        AgreementCase{"SEDirectBatch1SplitFourThreads", Shape(2, 192, 16, 13),
                      1, 256, 4},
        // 128 filters on 8 threads: column parts of one panel each, narrower
        // than a register tile.
        AgreementCase{"ClassicalDirectBatch1EightThreads", Shape(1, 128, 0, 17),
                      1, 256, 8},
        // A wide tower runs a batch of up to 32 as one task, its Winograd
        // layers cut.
        AgreementCase{"SEWinogradBatch9OneCutTask", Shape(1, 128, 16, 18), 9,
                      256, 4},
        AgreementCase{"SEWinogradBatch3SplitFourThreads", Shape(1, 160, 16, 14),
                      3, 256, 4},
        // One task of 4 positions on 3 threads: Winograd cut in two.
        AgreementCase{"ClassicalBatch4SplitThreeThreads", Shape(1, 128, 0, 15),
                      4, 256, 3},
        // 33 positions over 17 tasks: shares of 1 and 2, so one task runs
        // direct convolution while the others run Winograd.
        AgreementCase{"SEBatch33MixedTasks", Shape(1, 128, 16, 16), 33, 256,
                      17}),
    [](const auto& info) { return std::string(info.param.name); });

// Files may carry convolution biases next to a full batch norm, a plain
// normalisation without scale and shift (with biases), or no normalisation
// at all; each must be folded into the same arithmetic as the file's.
TEST(BlasNetworkTest, MatchesReferenceForEveryNormalisationForm) {
  pbtorvex::Net net = MakeRandomNet(Shape(2, 8, 0, 21));
  std::mt19937 random(4);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  auto biases = [&](int count) {
    std::vector<float> values(count);
    for (float& v : values) v = uniform(random);
    return EncodeLayer(values);
  };
  pbtorvex::Weights* weights = net.mutable_weights();
  // Biases and a full batch norm.
  *weights->mutable_input()->mutable_biases() = biases(8);
  // Biases and a plain normalisation.
  pbtorvex::Weights::ConvBlock* plain =
      weights->mutable_residual(0)->mutable_conv2();
  plain->clear_bn_gammas();
  plain->clear_bn_betas();
  *plain->mutable_biases() = biases(8);
  // Only weights and biases.
  pbtorvex::Weights::ConvBlock* bare = weights->mutable_policy();
  bare->clear_bn_gammas();
  bare->clear_bn_betas();
  bare->clear_bn_means();
  bare->clear_bn_stddivs();
  *bare->mutable_biases() = biases(3);
  ExpectAgreement(net, 9, 256, 2, 21);
}

// Evaluating a batch and then each of its samples alone gives the same
// results: nothing leaks between the samples of one pass.
TEST(BlasNetworkTest, SamplesAreIndependentOfTheirBatch) {
  const pbtorvex::Net net = MakeRandomNet(Shape(1, 8, 2, 11));
  BlasNetwork network(net.weights(), BlasOptions{256, 2, {}});
  std::mt19937_64 random(5);
  std::vector<PlaneList> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back(RandomInput(&random));
  auto batch = network.CreateComputation();
  for (const PlaneList& input : inputs) batch->PushInput(PlaneList(input));
  batch->RunBatch();
  for (int i = 0; i < 5; ++i) {
    auto single = network.CreateComputation();
    single->PushInput(PlaneList(inputs[i]));
    single->RunBatch();
    EXPECT_NEAR(single->ValueOf(0), batch->ValueOf(i), 1e-5) << i;
    EXPECT_NEAR(single->PriorOf(0, 100), batch->PriorOf(i, 100), 1e-6) << i;
  }
}

// Puts TORVEX_BLAS_KERNELS back as it was when the test that changes it
// ends.
class KernelsEnvironment {
 public:
  KernelsEnvironment() {
    const char* value = getenv("TORVEX_BLAS_KERNELS");
    if (value) saved_ = value;
  }
  ~KernelsEnvironment() {
    if (saved_) {
      setenv("TORVEX_BLAS_KERNELS", saved_->c_str(), 1);
    } else {
      unsetenv("TORVEX_BLAS_KERNELS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// TORVEX_BLAS_KERNELS forces a slower kernel family (so that a processor with
// AVX-512 also runs the AVX2 and generic paths of the engine) and rejects
// names it does not know.
TEST(BlasNetworkTest, EnvironmentForcesTheKernelFamily) {
  struct Case {
    const char* value;
    KernelIsa expected;
  };
  const Case cases[] = {{"avx2", KernelIsa::kAvx2},
                        {"generic", KernelIsa::kGeneric},
                        {"avx512", KernelIsa::kAvx512}};
  const KernelsEnvironment environment;
  const pbtorvex::Net net = MakeRandomNet(Shape(0, 4, 0, 1));
  for (const Case& c : cases) {
    setenv("TORVEX_BLAS_KERNELS", c.value, 1);
    if (!KernelIsaSupported(c.expected)) {
      EXPECT_THROW(BlasNetwork(net.weights(), BlasOptions{4, 1, {}}), Exception)
          << c.value;
      continue;
    }
    EXPECT_EQ(BlasNetwork(net.weights(), BlasOptions{4, 1, {}}).kernels(),
              c.expected)
        << c.value;
  }
  setenv("TORVEX_BLAS_KERNELS", "sse9", 1);
  try {
    BlasNetwork network(net.weights(), BlasOptions{4, 1, {}});
    ADD_FAILURE() << "sse9 was accepted";
  } catch (const Exception& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("expected avx512, avx2"));
  }
}

TEST(BlasNetworkTest, RejectsBadInputsAndReads) {
  const pbtorvex::Net net = MakeRandomNet(Shape(0, 4, 0, 1));
  BlasNetwork network(net.weights(), BlasOptions{4, 1, {}});
  auto computation = network.CreateComputation();
  EXPECT_THROW(computation->PushInput(PlaneList(3)), Exception);
  computation->PushInput(PlaneList(kInputPlanes));
  EXPECT_THROW(computation->ValueOf(0), Exception);  // Before RunBatch.
  computation->RunBatch();
  EXPECT_NO_THROW(computation->ValueOf(0));
  EXPECT_THROW(computation->ValueOf(1), Exception);
  EXPECT_THROW(computation->PriorOf(0, 1858), Exception);
  EXPECT_THROW(computation->PriorOf(-1, 0), Exception);
}

// --- Options ---------------------------------------------------------------

TEST(BlasOptionsTest, ReadsOwnThreadsAndDividesCoresBySearchers) {
  const int cores =
      std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  OptionsDict engine;
  engine.Store<int>("threads", 2);  // Search threads of the parent.
  OptionsDict backend(&engine);
  EXPECT_EQ(ReadBlasOptions(backend).threads, std::max(1, cores / 2));
  EXPECT_EQ(ReadBlasOptions(backend).max_batch, 256);
  engine.Store<int>("threads", 4 * cores);
  EXPECT_EQ(ReadBlasOptions(backend).threads, 1);

  backend.ParseText("threads=3,max_batch=17");
  EXPECT_EQ(ReadBlasOptions(backend).threads, 3);
  EXPECT_EQ(ReadBlasOptions(backend).max_batch, 17);

  // Without a parent's count the search threads call the pool themselves:
  // the default leaves a core for the second of the engine's two.
  OptionsDict alone;
  EXPECT_EQ(ReadBlasOptions(alone).threads, std::max(1, cores - 1));
  OptionsDict search;
  search.Store<int>("nodes", 5);
  OptionsDict below_search(&search);
  EXPECT_EQ(ReadBlasOptions(below_search).threads, std::max(1, cores - 1));
}

TEST(BlasOptionsTest, RejectsValuesBelowOne) {
  for (const char* text : {"threads=0", "max_batch=0", "max_batch=-5"}) {
    OptionsDict options;
    options.ParseText(text);
    try {
      ReadBlasOptions(options);
      ADD_FAILURE() << text << " was accepted";
    } catch (const Exception& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("BLAS backend option"))
          << text;
    }
  }
}

// The options typed for the backend, checked when it is made.
TEST(BlasOptionsTest, WronglyTypedOrUnknownOptionsAreErrorsNamingTheBackend) {
  const pbtorvex::Net net = MakeRandomNet(Shape(1, 8, 0, 3));
  const struct {
    const char* options;
    const char* error;
  } cases[] = {
      {"max_batch=abc",
       "Backend blas: option max_batch must be a whole number, not abc."},
      {"max_batch=1.5",
       "Backend blas: option max_batch must be a whole number, not 1.5."},
      {"threads=two",
       "Backend blas: option threads must be a whole number, not two."},
      {"foo=bar", "Backend blas: unknown option foo."},
      {"precision=xyz",
       "Backend blas: option precision must be auto, fp32 or bf16, not xyz."},
      {"precision=FP32",
       "Backend blas: option precision must be auto, fp32 or bf16, not FP32."},
      {"precision=16",
       "Backend blas: option precision must be a name, not 16."},
      {"threads=1,max_batch=8,gpu=0", "Backend blas: unknown option gpu."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    try {
      MakeBackend("blas", net, c.options, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  EXPECT_NE(MakeBackend("blas", net, "threads=1,max_batch=8", nullptr),
            nullptr);
}

// Without a "precision" (or with "auto") the backend takes bf16 where the
// processor has AVX-512 BF16 and the kernels run it, fp32 elsewhere; kernels
// forced to AVX2 make it fp32 rather than a load error.
TEST(BlasOptionsTest, ReadsThePrecision) {
  const KernelsEnvironment environment;
  unsetenv("TORVEX_BLAS_KERNELS");
  // A processor with AVX-512 BF16 has AVX-512, so its kernels are avx512.
  const Precision automatic =
      Bf16Supported() ? Precision::kBf16 : Precision::kFp32;
  const struct {
    const char* text;
    Precision expected;
  } cases[] = {{"", automatic},
               {"precision=auto", automatic},
               {"threads=1,precision=auto", automatic},
               {"precision=fp32", Precision::kFp32},
               {"precision=bf16", Precision::kBf16}};
  for (const auto& c : cases) {
    OptionsDict options;
    options.ParseText(c.text);
    EXPECT_EQ(ReadBlasOptions(options).precision, c.expected) << c.text;
  }
  if (!Bf16Supported()) {
    std::printf("[ skipped ] automatic bf16: this processor lacks AVX-512 "
                "BF16\n");
    return;
  }
  setenv("TORVEX_BLAS_KERNELS", "avx2", 1);
  OptionsDict options;
  options.ParseText("threads=1");
  const BlasOptions read = ReadBlasOptions(options);
  EXPECT_EQ(read.precision, Precision::kFp32);
  const pbtorvex::Net net = MakeRandomNet(Shape(1, 8, 0, 3));
  EXPECT_EQ(BlasNetwork(net.weights(), read).precision(), Precision::kFp32);
}

// precision=bf16 is a load error, naming what is missing, where the bf16
// kernels cannot run: on a processor without AVX-512 BF16, and with the
// kernels forced to another family. Where they run it makes a network that
// reports its precision.
TEST(BlasOptionsTest, Bf16FailsAtLoadWhereItCannotRun) {
  const pbtorvex::Net net = MakeRandomNet(Shape(1, 8, 0, 3));
  auto load_error = [&](const BlasOptions& options) -> std::string {
    try {
      BlasNetwork network(net.weights(), options);
      return "<no exception>";
    } catch (const Exception& error) {
      return error.what();
    }
  };
  const std::string no_bf16 =
      "Backend blas: precision=bf16 needs a processor with AVX-512 BF16 "
      "instructions, which this one lacks; use precision=fp32.";
  for (KernelIsa isa : {KernelIsa::kAvx2, KernelIsa::kGeneric}) {
    if (!KernelIsaSupported(isa)) continue;
    EXPECT_EQ(load_error(BlasOptions{4, 1, isa, Precision::kBf16}),
              Bf16Supported()
                  ? std::string("Backend blas: precision=bf16 runs only with "
                                "the avx512 kernels, not ") +
                        KernelIsaName(isa) + " (see TORVEX_BLAS_KERNELS)."
                  : no_bf16);
  }
  if (!Bf16Supported()) {
    std::printf(
        "[ skipped ] loading in bf16: this processor lacks AVX-512 "
        "BF16\n");
    EXPECT_EQ(load_error(BlasOptions{4, 1, {}, Precision::kBf16}), no_bf16);
    try {
      MakeBackend("blas", net, "precision=bf16", nullptr);
      ADD_FAILURE() << "precision=bf16 was accepted";
    } catch (const Exception& error) {
      EXPECT_EQ(error.what(), no_bf16);
    }
    return;
  }
  // The backend picks its kernels from TORVEX_BLAS_KERNELS: clear it so that
  // a forced family in the caller's environment does not decide this case.
  const KernelsEnvironment restore;
  unsetenv("TORVEX_BLAS_KERNELS");
  std::unique_ptr<Network> network =
      MakeBackend("blas", net, "threads=1,precision=bf16", nullptr);
  const auto* blas = dynamic_cast<const BlasNetwork*>(network.get());
  ASSERT_NE(blas, nullptr);
  EXPECT_EQ(blas->precision(), Precision::kBf16);
}

// --- Registration and weights errors at load
// ----------------------------------

TEST(BlasRegistrationTest, RegisteredAheadOfTheTestingBackends) {
  const std::vector<std::string> names = BackendRegistry::Instance().Names();
  const auto blas = std::find(names.begin(), names.end(), "blas");
  const auto random = std::find(names.begin(), names.end(), "random");
  ASSERT_NE(blas, names.end());
  ASSERT_NE(random, names.end());
  EXPECT_LT(blas, random);
}

std::string LoadError(const pbtorvex::Net& net) {
  OptionsDict options;
  options.Store<int>("threads", 1);
  try {
    BackendRegistry::Instance().Make("blas", net, options);
  } catch (const Exception& error) {
    return error.what();
  }
  return "<no exception>";
}

TEST(BlasRegistrationTest, MakesAWorkingNetwork) {
  OptionsDict options;
  options.Store<int>("threads", 2);
  auto network = BackendRegistry::Instance().Make(
      "blas", MakeRandomNet(Shape(1, 4, 0, 3)), options);
  auto computation = network->CreateComputation();
  computation->PushInput(PlaneList(kInputPlanes));
  computation->RunBatch();
  float sum = 0;
  for (int m = 0; m < 1858; ++m) sum += computation->PriorOf(0, m);
  EXPECT_NEAR(sum, 1.0f, 1e-4);
  EXPECT_LE(std::abs(computation->ValueOf(0)), 1.0f);
}

TEST(BlasRegistrationTest, CorruptOrMismatchedWeightsFailAtLoad) {
  struct Case {
    const char* name;
    void (*corrupt)(pbtorvex::Net*);
    const char* message;
  };
  const Case cases[] = {
      {"unknown structure",
       [](pbtorvex::Net* net) {
         net->mutable_format()->mutable_network_format()->set_network(
             pbtorvex::NetworkFormat::NETWORK_UNKNOWN);
       },
       "Network format 0 is not supported by BLAS backend."},
      {"truncated tower weights",
       [](pbtorvex::Net* net) {
         auto* params = net->mutable_weights()
                            ->mutable_residual(0)
                            ->mutable_conv1()
                            ->mutable_weights()
                            ->mutable_params();
         params->resize(params->size() - 2);
       },
       "residual[0].conv1.weights"},
      {"policy head of another size",
       [](pbtorvex::Net* net) {
         *net->mutable_weights()->mutable_ip_pol_b() =
             EncodeLayer(std::vector<float>(100, 0.5f));
       },
       "ip_pol_b"},
      {"tower mixing SE and plain blocks",
       [](pbtorvex::Net* net) {
         net->mutable_weights()->mutable_residual(0)->clear_se();
       },
       "SE unit"},
      {"no weights at all", [](pbtorvex::Net* net) { net->clear_weights(); },
       "Invalid weight file: input has no output channels."},
      {"SE unit of the wrong width",
       [](pbtorvex::Net* net) {
         *net->mutable_weights()
              ->mutable_residual(0)
              ->mutable_se()
              ->mutable_b2() = EncodeLayer(std::vector<float>(3, 0.1f));
       },
       "residual[0].se.b2"},
  };
  for (const Case& c : cases) {
    pbtorvex::Net net = MakeRandomNet(Shape(2, 4, 2, 9));
    c.corrupt(&net);
    EXPECT_THAT(LoadError(net), ::testing::HasSubstr(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace torvex
