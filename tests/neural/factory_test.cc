/*
 * Checks the path from a backend name and option text to a built network. The registry orders
 * makers by priority and picks a default, ChildBackends finds what a wrapping backend has to
 * build, and MakeBackend and LoadBackend build the network and reject bad options, weights or
 * outputs. Two test backends are registered by static objects; one returns chosen outputs, the
 * other records its calls in globals. Those globals outlive a test, so the LoadBackendTest fixture
 * resets the build count before each of its tests.
 */
#include "neural/factory.h"

#include "neural/network_random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "constant_computation.h"
#include "neural/weights_writer.h"
#include "proto/net.pb.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace torvex {
namespace {

using testing_util::ConstantComputation;

// A network that only remembers which maker built it.
class TaggedNetwork : public Network {
 public:
  // The tag lets a test tell which of several makers under the same or different names was called.
  explicit TaggedNetwork(std::string tag) : tag(std::move(tag)) {}
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    // Finite outputs are needed here: LoadBackend evaluates the starting position once and would
    // refuse a network that gives NaN or infinity.
    return std::make_unique<ConstantComputation>(0.0f, 1.0f);
  }
  const std::string tag;
};

// Passes its two numbers to each computation it creates, so a test can make a network with outputs
// that are not finite.
class ConstantNetwork : public Network {
 public:
  ConstantNetwork(float value, float prior) : value_(value), prior_(prior) {}
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<ConstantComputation>(value_, prior_);
  }

 private:
  const float value_;
  const float prior_;
};

// "value" and "prior" are read as text, so that "nan" and "inf" can be given.
const BackendRegistration kConstantBackend(
    "test-constant",
    [](const pbtorvex::Net&, const OptionsDict& options) {
      // std::stof understands "nan", "inf" and "-inf". The fallbacks 0 and 1 are finite, so a case
      // that sets one key tests that output alone.
      return std::make_unique<ConstantNetwork>(
          std::stof(options.ValueOr<std::string>("value", "0")),
          std::stof(options.ValueOr<std::string>("prior", "1")));
    },
    -100000);

// The tag is captured by value because the maker is stored in a registry and called after the
// argument may be gone.
BackendMaker TaggedMaker(const std::string& tag) {
  return [tag](const pbtorvex::Net&, const OptionsDict&) {
    return std::make_unique<TaggedNetwork>(tag);
  };
}

// The cast is to a reference, so a network of another type throws std::bad_cast and fails the
// test. The pointer must not be null.
std::string TagOf(const std::unique_ptr<Network>& network) {
  return dynamic_cast<const TaggedNetwork&>(*network).tag;
}

// Builds made through LoadBackend by the test backend below, with the
// options it saw.
int test_backend_builds = 0;
std::string test_backend_seen_text;
// -1 is also the fallback when no gpu option is found, so a real device number can be told apart
// from a missing one.
int test_backend_seen_gpu = -1;
// Used for its address only: the test compares it with the engine's options to see that the
// dictionaries are linked.
const OptionsDict* test_backend_seen_parent = nullptr;

// Registered before main runs, in the process-wide registry. The very low priority keeps it behind
// more preferred backends, so it does not become the default while one of those can run.
const BackendRegistration kTestBackend(
    "test-load-backend",
    [](const pbtorvex::Net& net, const OptionsDict& options) {
      ++test_backend_builds;
      test_backend_seen_gpu = options.ValueOr<int>("gpu", -1);
      test_backend_seen_text = options.ValueOr<std::string>("name", "");
      test_backend_seen_parent = options.parent();
      return std::make_unique<TaggedNetwork>("test");
    },
    -100000);

// Nothing in this test adds "random"; it has to be in the process-wide registry already.
TEST(BackendRegistryTest, StaticRegistrationListsTheRandomBackend) {
  const std::vector<std::string> names = BackendRegistry::Instance().Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "random"), names.end());
}

TEST(BackendRegistryTest, SortsByPriorityThenName) {
  // A local registry, so the names added here do not reach the process-wide one.
  BackendRegistry registry;
  const std::pair<const char*, int> entries[] = {
      {"random", -900},    {"cudnn", 110},          {"check", -800},
      {"aaa", 110},        {"multiplexing", -1000}, {"zzz", 110},
      {"cudnn-fp16", 105}, {"demux", -1001},        {"roundrobin", -999}};
  for (const auto& [name, priority] : entries) {
    registry.Add(name, TaggedMaker(name), priority);
  }
  // Higher priorities come first, and equal ones are ordered by name: the three entries with 110
  // come out as aaa, cudnn, zzz, whatever the order in which they were added.
  const std::vector<std::string> expected = {
      "aaa",    "cudnn",      "zzz",          "cudnn-fp16", "check",
      "random", "roundrobin", "multiplexing", "demux"};
  EXPECT_EQ(registry.Names(), expected);
}

TEST(BackendRegistryTest, MakeUsesTheFirstEntryOfAName) {
  BackendRegistry registry;
  // The lower priority is added first on purpose: "first entry" means first in sorted order, so
  // Make has to pick the one added second.
  registry.Add("twin", TaggedMaker("low"), 1);
  registry.Add("twin", TaggedMaker("high"), 2);
  registry.Add("other", TaggedMaker("other"), 3);
  const pbtorvex::Net net;
  const OptionsDict options;
  EXPECT_EQ(TagOf(registry.Make("twin", net, options)), "high");
  EXPECT_EQ(TagOf(registry.Make("other", net, options)), "other");
}

TEST(BackendRegistryTest, UnknownNamesAndMakerErrorsReachTheCaller) {
  BackendRegistry registry;
  // The lambda only throws, so its return type must be written out; otherwise it would be deduced
  // as void and not fit the maker type.
  registry.Add(
      "fails",
      [](const pbtorvex::Net&, const OptionsDict&) -> std::unique_ptr<Network> {
        throw Exception("no device");
      },
      0);
  const pbtorvex::Net net;
  const OptionsDict options;
  struct Case {
    const char* name;
    const char* message;
  };
  // Names are case-sensitive, so "Fails" is unknown although "fails" is registered. The maker's
  // own exception arrives with its text unchanged.
  const Case cases[] = {{"foo", "Unknown backend: foo"},
                        {"Fails", "Unknown backend: Fails"},
                        {"fails", "no device"}};
  for (const Case& c : cases) {
    try {
      registry.Make(c.name, net, options);
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "no exception for " << c.name;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BackendRegistryTest, MakesTheRandomBackendWithItsOptions) {
  // The seed is set only in the parent and the delay only in the child dictionary, so getting 3
  // and 20 shows that lookups fall back to the parent.
  OptionsDict parent;
  parent.ParseText("seed=3");
  OptionsDict options(&parent);
  options.ParseText("delay=20");
  const pbtorvex::Net net;
  std::unique_ptr<Network> network =
      BackendRegistry::Instance().Make("random", net, options);
  const auto* random = dynamic_cast<const RandomNetwork*>(network.get());
  // Stops the test here if the type is wrong, before the pointer is used.
  ASSERT_NE(random, nullptr);
  EXPECT_EQ(random->seed(), 3);
  EXPECT_EQ(random->delay_ms(), 20);
}

TEST(BackendRegistryTest, DefaultIsTheMostPreferredThatCanRun) {
  BackendRegistry registry;
  EXPECT_EQ(registry.DefaultName(), "<none>");
  // Captured by reference below, so that changing it later changes the answer of the registered
  // check.
  bool device_present = false;
  // Added without a check, which counts as able to run.
  registry.Add("random", TaggedMaker("random"), -900);
  registry.Add("gpu", TaggedMaker("gpu"), 110,
               [&device_present] { return device_present; });
  registry.Add("cpu", TaggedMaker("cpu"), 100, [] { return true; });
  // The list still offers every backend, in priority order.
  EXPECT_EQ(registry.Names(),
            (std::vector<std::string>{"gpu", "cpu", "random"}));
  // gpu has the higher priority, 110 against 100, but its check says no, so the choice moves on to
  // cpu.
  EXPECT_EQ(registry.DefaultName(), "cpu");
  EXPECT_FALSE(registry.CanRun("gpu"));
  EXPECT_TRUE(registry.CanRun("cpu"));
  EXPECT_TRUE(registry.CanRun("random"));
  // A name that is not registered gives false, not an exception.
  EXPECT_FALSE(registry.CanRun("unknown"));
  // The check is asked again on each call and its answer is not kept: the default changes without
  // registering anything anew.
  device_present = true;
  EXPECT_EQ(registry.DefaultName(), "gpu");
  EXPECT_TRUE(registry.CanRun("gpu"));

  // With nothing that can run, the most preferred backend is still named,
  // so the user gets its own error rather than no backend at all.
  BackendRegistry none;
  none.Add("gpu", TaggedMaker("gpu"), 110, [] { return false; });
  none.Add("gpu2", TaggedMaker("gpu2"), 105, [] { return false; });
  EXPECT_EQ(none.DefaultName(), "gpu");
}

TEST(BackendRegistryTest, CheckIsNoDefaultWhereItsChildrenCannotRun) {
  // The check's default pair includes a backend that is never built here,
  // so the process-wide default is a backend that runs on its own.
  const BackendRegistry& registry = BackendRegistry::Instance();
  EXPECT_FALSE(registry.CanRun("check"));
  EXPECT_TRUE(registry.CanRun("random"));
  EXPECT_NE(registry.DefaultName(), "check");
}

TEST(BackendOptionsTest, BackendDefaultsToTheMostPreferredThatCanRun) {
  OptionsParser parser;
  DeclareBackendOptions(&parser);
  // A reference to the parser's own dictionary, so the lookups after ParseArguments see the new
  // values.
  const OptionsDict& values = parser.Values();
  const std::vector<std::string> names = BackendRegistry::Instance().Names();
  ASSERT_FALSE(names.empty());
  const std::string chosen = BackendRegistry::Instance().DefaultName();
  // The default of a choice option has to be one of its choices.
  EXPECT_NE(std::find(names.begin(), names.end(), chosen), names.end());
  EXPECT_EQ(values.Value<std::string>(OptionKey(kBackendOptionId)), chosen);
  EXPECT_EQ(values.Value<std::string>(OptionKey(kWeightsOptionId)),
            "<autodiscover>");
  EXPECT_EQ(values.Value<std::string>(OptionKey(kBackendOptionsOptionId)), "");
  // Only registered names are accepted.
  EXPECT_TRUE(parser.ParseArguments({"--backend=random", "-o", "seed=3"}));
  EXPECT_EQ(values.Value<std::string>(OptionKey(kBackendOptionId)), "random");
  EXPECT_EQ(values.Value<std::string>(OptionKey(kBackendOptionsOptionId)),
            "seed=3");
  // The name is checked when the option is set, before any attempt to build a backend.
  EXPECT_THROW(parser.SetFromUci("Backend", "no-such-backend"), Exception);
}

TEST(BackendOptionsTest, UciLinesListTheThreeOptions) {
  OptionsParser parser;
  DeclareBackendOptions(&parser);
  const std::vector<std::string> lines = parser.UciOptionLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "option name WeightsFile type string default <autodiscover>");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // default itself is left out because it depends on which backends can run.
  EXPECT_EQ(lines[1].rfind("option name Backend type combo default ", 0), 0u);
  EXPECT_NE(lines[1].find(" var random"), std::string::npos);
  EXPECT_EQ(lines[2], "option name BackendOptions type string default ");
}

TEST(ChildBackendsTest, FollowsSubdictionariesAndBackendKeys) {
  const std::string first = BackendRegistry::Instance().DefaultName();
  struct Case {
    const char* text;
    std::vector<std::string> names;
    std::vector<std::string> dicts;  // "" is the wrapper's own dictionary.
  };
  // Without subdictionaries there is one child, which uses the wrapper's own options. With them
  // there is a child for each: its backend key decides, which may come from the wrapper as in the
  // fourth case, and otherwise its own name does. Unnamed ones are called [0], [1]. The last case
  // shows that children come in name order, alpha before zeta, and that a bare word makes a
  // subdictionary.
  const Case cases[] = {
      {"", {first}, {""}},
      {"backend=random,threads=2", {"random"}, {""}},
      {"cudnn(gpu=0),cudnn-fp16(gpu=1)",
       {"cudnn", "cudnn-fp16"},
       {"cudnn", "cudnn-fp16"}},
      {"backend=cudnn-fp16,(gpu=0),(gpu=1)",
       {"cudnn-fp16", "cudnn-fp16"},
       {"[0]", "[1]"}},
      {"zeta,alpha(backend=random)", {"random", "zeta"}, {"alpha", "zeta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OptionsDict options;
    options.ParseText(c.text);
    const std::vector<ChildBackendSpec> children =
        ChildBackends("multiplexing", options);
    ASSERT_EQ(children.size(), c.names.size());
    for (size_t i = 0; i < children.size(); ++i) {
      EXPECT_EQ(children[i].name, c.names[i]);
      const OptionsDict* expected =
          c.dicts[i].empty() ? &options : &options.Subdict(c.dicts[i]);
      // Compares addresses: a child refers to the dictionary inside the options and not to a copy,
      // so the options must outlive the children.
      EXPECT_EQ(children[i].options, expected);
    }
  }
}

// ChildBackends takes the name foo without checking that it exists; the error comes only when the
// registry is asked to make it.
TEST(ChildBackendsTest, SubdictionaryWithoutBackendKeyNamesTheBackend) {
  OptionsDict options;
  options.ParseText("foo(x=1)");
  const std::vector<ChildBackendSpec> children =
      ChildBackends("roundrobin", options);
  ASSERT_EQ(children.size(), 1u);
  const pbtorvex::Net net;
  try {
    BackendRegistry::Instance().Make(children[0].name, net,
                                     *children[0].options);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown backend: foo");
  }
}

TEST(ChildBackendsTest, RefusesToWrapItself) {
  OptionsDict options;
  options.ParseText("backend=multiplexing,(threads=2)");
  // The subdictionary's child is fine; inside it, the single child would be
  // multiplexing over the same dictionary again.
  const std::vector<ChildBackendSpec> children =
      ChildBackends("demux", options);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "multiplexing");
  // The subdictionary holds just threads=2, so the backend key is found in its parent and names
  // multiplexing again. Without the exception, building would go on without end.
  EXPECT_THROW(ChildBackends("multiplexing", *children[0].options), Exception);
}

// A valid network of over 500000 bytes uncompressed.
RandomNetShape DiscoverableShape() {
  // Discovery passes over smaller files, so the size is asserted where this shape is used.
  RandomNetShape shape;
  shape.blocks = 0;
  shape.filters = 2;
  shape.policy_channels = 4;
  shape.value_channels = 1;
  shape.value_hidden = 2;
  return shape;
}

// LoadBackend over a small weights file written into a temporary directory.
class LoadBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("torvex_factory_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    DeclareBackendOptions(&parser_);
    // The count is global and would otherwise still hold the builds of earlier tests.
    test_backend_builds = 0;
  }
  // Also runs after a failed assertion, so the directory does not stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a net with its magic and encoding but no layers. That is enough for the backends used
  // with it, which do not compute from weights.
  std::string WriteWeights() {
    pbtorvex::Net net;
    net.set_magic(0x1C0);
    net.mutable_format()->set_weights_encoding(pbtorvex::Format::LINEAR16);
    const std::string path = (dir_ / "weights.pb").string();
    // The stream is a temporary that is closed at the end of this statement, so the data is on
    // disk before the path is returned.
    std::ofstream(path, std::ios::binary) << net.SerializeAsString();
    return path;
  }

  // Parses into the fixture's parser, which is shared by repeated calls in one test; the tests
  // that loop therefore pass the flags that differ on each call.
  std::unique_ptr<Network> Load(const std::vector<std::string>& flags) {
    EXPECT_TRUE(parser_.ParseArguments(flags));
    return LoadBackend(parser_.Values());
  }

  std::filesystem::path dir_;
  OptionsParser parser_;
  // Outputs of the loaded network and of the reference network, in that order.
  std::vector<float> values_;
};

TEST_F(LoadBackendTest, BuildsTheChosenBackendWithItsOptions) {
  const std::string weights = WriteWeights();
  std::unique_ptr<Network> network =
      Load({"--weights=" + weights, "--backend=test-load-backend",
            "--backend-opts=gpu=2,name=abc"});
  EXPECT_EQ(TagOf(network), "test");
  // The evaluation at load uses the network already built and does not make a second one.
  EXPECT_EQ(test_backend_builds, 1);
  EXPECT_EQ(test_backend_seen_gpu, 2);
  EXPECT_EQ(test_backend_seen_text, "abc");
  // Keys missing from the backend options are looked up in the engine's.
  EXPECT_EQ(test_backend_seen_parent, &parser_.Values());
}

// TaggedNetwork sets no name itself, so the name has to be given to it on the way through
// LoadBackend.
TEST_F(LoadBackendTest, NamesEveryBackendItMakes) {
  const std::string weights = WriteWeights();
  for (const char* backend : {"random", "test-load-backend"}) {
    std::unique_ptr<Network> network =
        Load({"--weights=" + weights, std::string("--backend=") + backend});
    EXPECT_EQ(network->backend_name(), backend);
  }
}

// One evaluation of the starting position at load: a network that computes
// something other than finite numbers is refused before anyone searches
// with it.
TEST_F(LoadBackendTest, RefusesANetworkWhoseOutputsAreNotFinite) {
  const std::string weights = WriteWeights();
  struct Case {
    const char* options;
    const char* what;  // nullptr: the network loads.
  };
  // The quotes make 0.5 and 0.001 text, the type the maker asks for. When both outputs are bad the
  // value is the one reported, and a bad prior is reported at policy output 0, the first.
  const Case cases[] = {
      {"value=nan", "value NaN"},
      {"value='-inf'", "value -infinity"},
      {"prior=inf", "policy output 0 +infinity"},
      {"value=nan,prior=nan", "value NaN"},
      {"value='0.5',prior='0.001'", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::vector<std::string> flags = {
        "--weights=" + weights, "--backend=test-constant",
        std::string("--backend-opts=") + c.options};
    // The finite case has to load, which shows that the check does not refuse ordinary outputs.
    if (c.what == nullptr) {
      EXPECT_NE(Load(flags), nullptr);
      continue;
    }
    try {
      Load(flags);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& error) {
      EXPECT_EQ(std::string(error.what()),
                "The network of " + weights +
                    " computes outputs that are not finite with backend "
                    "test-constant (" +
                    c.what + " for the starting position); it cannot be used.");
    }
  }
}

TEST_F(LoadBackendTest, LoadsTheRandomBackendWithItsSeed) {
  const std::string weights = WriteWeights();
  std::unique_ptr<Network> network = Load(
      {"--weights=" + weights, "--backend=random", "--backend-opts=seed=11"});
  // Built directly with no delay and the seed from the flags. Equal seeds and equal inputs must
  // give equal values, so a seed lost on the way would show as a difference.
  RandomNetwork expected(0, 11);
  // The cast gives both list elements the same pointer type, which the loop needs.
  for (Network* net : {network.get(), static_cast<Network*>(&expected)}) {
    auto computation = net->CreateComputation();
    // Blank planes, but the full number of them; the content does not matter as long as both
    // networks get the same.
    computation->PushInput(PlaneList(kInputPlanes));
    computation->RunBatch();
    values_.push_back(computation->ValueOf(0));
  }
  EXPECT_EQ(values_[0], values_[1]);
  EXPECT_NE(dynamic_cast<RandomNetwork*>(network.get()), nullptr);
}

TEST_F(LoadBackendTest, LogsTheWeightsPathOnlyWhenGivenExplicitly) {
  const std::string weights = WriteWeights();
  ::testing::internal::CaptureStderr();
  // The returned network is dropped at once, since only the log text matters here.
  Load({"--weights=" + weights, "--backend=test-load-backend"});
  const std::string given = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(given.find("Loading weights file from: " + weights),
            std::string::npos);
  EXPECT_NE(given.find("Creating backend [test-load-backend]..."),
            std::string::npos);
}

TEST_F(LoadBackendTest, AutodiscoverFindsTheNetworkNextToTheProgram) {
  // A network big enough for discovery in "networks" below a fake program
  // directory.
  std::filesystem::create_directories(dir_ / "networks");
  const std::string found = (dir_ / "networks" / "net.pb").string();
  WriteWeightsFile(MakeRandomNet(DiscoverableShape()), found, false);
  // Asserted before the command line is replaced, so leaving the test here leaves nothing to
  // restore.
  ASSERT_GE(std::filesystem::file_size(found), 500000u);

  // Copies, because Init below replaces what CommandLine holds.
  const std::string saved_program = CommandLine::BinaryName();
  const std::vector<std::string> saved_arguments = CommandLine::Arguments();
  const std::string program = (dir_ / "torvex").string();
  // Discovery takes the program's directory from this first argument, so the temporary directory
  // stands in for the installation.
  const char* fake[] = {program.c_str()};
  CommandLine::Init(1, fake);
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Network> network;
  // An exception must not leave the test here: the capture has to be ended and the command line
  // put back first.
  try {
    network = Load({"--backend=test-load-backend"});
  } catch (const Exception& e) {
    ADD_FAILURE() << e.what();
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Rebuilds the argument list with the program name first. The pointers refer to the saved
  // strings, which live until the end of the test.
  std::vector<const char*> argv = {saved_program.c_str()};
  for (const std::string& argument : saved_arguments) {
    argv.push_back(argument.c_str());
  }
  CommandLine::Init(static_cast<int>(argv.size()), argv.data());

  EXPECT_NE(network, nullptr);
  EXPECT_EQ(test_backend_builds, 1);
  EXPECT_NE(logged.find("Found pb network file: " + found), std::string::npos);
  // The counterpart of the test above: a discovered path is logged by discovery, not as one given
  // by the user.
  EXPECT_EQ(logged.find("Loading weights file from: "), std::string::npos);
}

TEST_F(LoadBackendTest, ErrorsComeBeforeAnyBackendIsMade) {
  const std::string weights = WriteWeights();
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const std::string missing = (dir_ / "missing.pb").string();
  // In the first case the text "a=" ends where a value should start, hence offset 2. The second
  // has valid options but a path that does not exist.
  const Case cases[] = {
      {{"--weights=" + weights, "--backend=test-load-backend",
        "--backend-opts=a="},
       "Unable to parse config at offset 2: a= (Expected value)"},
      {{"--weights=" + missing, "--backend=test-load-backend"},
       "Cannot read weights from " + missing},
  };
  for (const Case& c : cases) {
    // A new parser for each case, so the broken backend options of the first do not carry over
    // into the second.
    OptionsParser parser;
    DeclareBackendOptions(&parser);
    ASSERT_TRUE(parser.ParseArguments(c.flags));
    try {
      LoadBackend(parser.Values());
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Checked after both cases: neither the bad options nor the missing weights got as far as a
  // maker.
  EXPECT_EQ(test_backend_builds, 0);
}

// The options a user types for a backend are checked once it is built: a
// value of the wrong kind names the option and the backend that read it, a
// key or a subdictionary that no backend read names the backend whose
// options hold it.
TEST(MakeBackendTest, WronglyTypedOrUnknownOptionsAreErrors) {
  // Unread keys are reported together, so foo and zoo are named but seed, which was read, is not.
  // An unnamed subdictionary is reported as [0] when the backend takes none. With a wrapper the
  // blame goes to the owner of the key: foo inside a child's brackets is an error of random, not
  // of multiplexing.
  struct Case {
    std::string backend;
    std::string options;
    std::string error;  // Empty: the backend is made.
  } cases[] = {
      {"random", "seed=abc",
       "Backend random: option seed must be a whole number, not abc."},
      {"random", "seed=1.5",
       "Backend random: option seed must be a whole number, not 1.5."},
      {"random", "delay=true",
       "Backend random: option delay must be a whole number, not true."},
      {"random", "foo=bar", "Backend random: unknown option foo."},
      {"random", "foo=bar,seed=2,zoo=1",
       "Backend random: unknown options foo, zoo."},
      {"random", "(seed=1)", "Backend random: unknown option [0]."},
      {"multiplexing", "backend=random,max_batch=abc",
       "Backend multiplexing: option max_batch must be a whole number, not "
       "abc."},
      {"multiplexing", "threads=2,(backend=random,foo=1)",
       "Backend random: unknown option foo."},
      {"demux", "backend=random,threads=x",
       "Backend demux: option threads must be a whole number, not x."},
      {"demux", "backend=random,minimum-split-size=2.5",
       "Backend demux: option minimum-split-size must be a whole number, not "
       "2.5."},
      {"roundrobin", "(backend=random),bar=1",
       "Backend roundrobin: unknown option bar."},
      {"check", "freq=often,(backend=random),(backend=random)",
       "Backend check: option freq must be a number, not often."},
      {"check", "mode=3,(backend=random),(backend=random)",
       "Backend check: option mode must be a name, not 3."},
      // What the backends read is accepted, a whole number for a float too.
      {"random", "seed=3,delay=0", ""},
      {"multiplexing", "threads=2,max_batch=64,(backend=random,seed=1)", ""},
      {"demux", "backend=random,threads=1,minimum-split-size=2", ""},
      {"check", "freq=1,atol=0.1,rtol=1,(backend=random),(backend=random)", ""},
  };
  // An empty net is enough, since the backends in these cases need no weights.
  const pbtorvex::Net net;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.options);
    try {
      std::unique_ptr<Network> network =
          MakeBackend(c.backend, net, c.options, nullptr);
      // Reached only when nothing was thrown, so a case that expects an error fails here; an
      // unexpected exception fails in the handler below.
      EXPECT_EQ(c.error, "");
      EXPECT_NE(network, nullptr);
    } catch (const Exception& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

// Keys the user did not type (the engine's own options, the parent) are
// not the backend's to check.
TEST(MakeBackendTest, ParentKeysAreNotChecked) {
  OptionsDict engine;
  // Typed as a backend option, this seed would be refused as not a whole number, and "unrelated"
  // as unknown. Coming from the parent, neither stops the build.
  engine.Store<std::string>("seed", "not a number");
  engine.Store<int>("unrelated", 1);
  EXPECT_NE(MakeBackend("random", pbtorvex::Net(), "", &engine), nullptr);
}

}  // namespace
}  // namespace torvex
