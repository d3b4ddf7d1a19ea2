/*
 * Keeps a sorted table of backend constructors and turns the user's weights and backend options
 * into a checked network. Registrations fill the table, and the option declarations then take
 * their choices and default from it. Loading goes from the weights file through option parsing and
 * the maker chosen by name to one trial evaluation of the starting position. The options
 * dictionary is shared along that path: makers read from it, and what remains unread afterwards is
 * an error. Wrapping backends derive their children from the same dictionary, and those children
 * are named by the rule that the unread-option errors use.
 */
#include "neural/factory.h"

#include <algorithm>
#include <cmath>

#include "chess/bitboard.h"
#include "chess/board.h"
#include "chess/position.h"
#include "neural/encoder.h"
#include "neural/loader.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace torvex {

namespace {
// Serves both as the option's default and as the exact text LoadBackend compares with, so any
// other spelling is taken as a path. The help text below repeats it and has to change with it.
constexpr const char* kAutodiscover = "<autodiscover>";
}  // namespace

// The extern declarations in factory.h give these constants external linkage; a namespace-scope
// const would otherwise be private to this source file.
const OptionSpec kWeightsOptionId{
    "weights", "WeightsFile",
    "Path from which to load network weights.\nSetting it to <autodiscover> "
    "makes it search the folder of the program and that folder's networks/ "
    "subfolder (not the current directory) and take the newest (by file "
    "date) file of at least 500000 bytes which looks like weights; only if "
    "they hold none, ../share/torvex/networks beside the program (where an "
    "installed network lives). The file taken is named on standard error; a "
    "copied program needs its network beside it or this option.",
    'w'};
const OptionSpec kBackendOptionId{
    "backend", "Backend", "Neural network computational backend to use.", 'b'};
const OptionSpec kBackendOptionsOptionId{
    "backend-opts", "BackendOptions",
    "Parameters of neural network backend. Exact parameters differ per "
    "backend.\nFor the CPU backend \"blas\": threads=N, the number of cores "
    "it computes on (default: every core but one, whatever Threads says), "
    "max_batch=M, and precision=auto, fp32 or bf16 (bfloat16 products, "
    "faster on processors with AVX-512 BF16, an error on others; default "
    "auto: bf16 where the processor has it, else fp32); for "
    "example threads=4,max_batch=256. For the GPU backends: "
    "gpu=N and max_batch=M.",
    'o'};

// A function-local static is built by whichever caller comes first. Registrations in other source
// files run during static initialisation in no fixed order between files, so a plain global here
// might not exist yet when they call Add.
BackendRegistry& BackendRegistry::Instance() {
  static BackendRegistry registry;
  return registry;
}

void BackendRegistry::Add(const std::string& name, BackendMaker maker,
                          int priority, BackendAvailability available) {
  entries_.push_back({name, std::move(maker), priority, std::move(available)});
  // Sorting on every Add keeps the order valid whatever the registration order. Adding b (10),
  // random (-900) and a (10) gives a, b, random. Stability matters for entries equal in both name
  // and priority: the one added first stays first and is the one lookups find.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const BackendEntry& a, const BackendEntry& b) {
                     if (a.priority != b.priority) {
                       return a.priority > b.priority;
                     }
                     return a.name < b.name;
                   });
}

std::vector<std::string> BackendRegistry::Names() const {
  std::vector<std::string> names;
  for (const BackendEntry& entry : entries_) names.push_back(entry.name);
  return names;
}

namespace {
// The emptiness test has to come first, because calling an empty std::function throws
// std::bad_function_call.
bool EntryCanRun(const BackendEntry& entry) {
  return !entry.available || entry.available();
}
}  // namespace

bool BackendRegistry::CanRun(const std::string& name) const {
  for (const BackendEntry& entry : entries_) {
    // The first entry of that name decides alone, matching the one Make would build; a later
    // duplicate that could run is not consulted.
    if (entry.name == name) return EntryCanRun(entry);
  }
  return false;
}

// Probes in registry order and stops at the first success, so the availability checks of less
// preferred backends are not run.
std::string BackendRegistry::DefaultName() const {
  for (const BackendEntry& entry : entries_) {
    if (EntryCanRun(entry)) return entry.name;
  }
  return entries_.empty() ? std::string("<none>") : entries_.front().name;
}

std::unique_ptr<Network> BackendRegistry::Make(
    const std::string& name, const pbtorvex::Net& net,
    const OptionsDict& options) const {
  TORVEX_CONSOLE << "Creating backend [" << name << "]...";
  for (const BackendEntry& entry : entries_) {
    if (entry.name != name) continue;
    try {
      std::unique_ptr<Network> network = entry.maker(net, options);
      if (network) network->backend_name_ = name;
      return network;
    } catch (const OptionKindError& error) {
      // The innermost backend that read the option is the one it was for.
      throw Exception("Backend " + name + ": " + error.what());
    }
  }
  throw Exception("Unknown backend: " + name);
}

BackendRegistration::BackendRegistration(const std::string& name,
                                         BackendMaker maker, int priority,
                                         BackendAvailability available) {
  BackendRegistry::Instance().Add(name, std::move(maker), priority,
                                  std::move(available));
}

// Takes a snapshot of the names and runs the availability probes now, so a backend registered
// after this call is missing from the choices.
void DeclareBackendOptions(OptionsParser* parser) {
  const BackendRegistry& registry = BackendRegistry::Instance();
  parser->Add<StringOption>(kWeightsOptionId) = kAutodiscover;
  parser->Add<ChoiceOption>(kBackendOptionId, registry.Names()) =
      registry.DefaultName();
  parser->Add<StringOption>(kBackendOptionsOptionId);
}

std::unique_ptr<Network> LoadBackend(const OptionsDict& options) {
  std::string weights = options.Value<std::string>(OptionKey(kWeightsOptionId));
  const std::string backend =
      options.Value<std::string>(OptionKey(kBackendOptionId));
  const std::string backend_options =
      options.Value<std::string>(OptionKey(kBackendOptionsOptionId));

  if (weights == kAutodiscover) {
    // Replaces the placeholder with the path found, which the error from CheckFiniteOutputs then
    // names.
    weights = FindWeightsFile();
  } else {
    TORVEX_CONSOLE << "Loading weights file from: " << weights;
  }
  const pbtorvex::Net net = ReadWeightsFile(weights);

  std::unique_ptr<Network> network =
      MakeBackend(backend, net, backend_options, &options);
  CheckFiniteOutputs(*network, weights);
  return network;
}

namespace {

// Expects a value that is not finite. NaN must be tested first, since it compares false with 0 and
// would be reported as -infinity.
std::string NonFiniteText(float value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+infinity" : "-infinity";
}

// Throws for the first dictionary, from `options` down through its
// subdictionaries, that holds a key or a subdictionary no backend asked
// for, naming the backend that the dictionary was given to.
void RejectUnreadOptions(const OptionsDict& options,
                         const std::string& backend) {
  const std::vector<std::string> unread = options.UnreadKeys();
  if (!unread.empty()) {
    std::string names;
    for (const std::string& key : unread) {
      // Unread keys foo and bar under blas give "Backend blas: unknown options foo, bar."
      names += (names.empty() ? "" : ", ") + key;
    }
    throw Exception("Backend " + backend + ": unknown option" +
                    (unread.size() > 1 ? "s " : " ") + names + ".");
  }
  for (const std::string& name : options.SubdictNames()) {
    const OptionsDict& child = options.Subdict(name);
    // Names the child by the same rule as ChildBackends, so the message points to the backend
    // built from that subdictionary.
    RejectUnreadOptions(child, child.ValueOr<std::string>("backend", name));
  }
}

}  // namespace

void CheckFiniteOutputs(Network& network, const std::string& weights_path) {
  GameHistory history;
  history.Reset(Board::FromFen(kStartposFen), 0, 0);
  std::unique_ptr<NetworkComputation> computation = network.CreateComputation();
  if (!computation) {
    throw Exception("Backend " + network.backend_name() +
                    " made no computation.");
  }
  computation->PushInput(EncodePosition(history, HistoryFillMode::kNo));
  computation->RunBatch();
  std::string what;
  const float value = computation->ValueOf(0);
  // The policy is scanned only when the value is finite, and the scan stops at the first bad
  // entry, so the error reports a single output.
  if (!std::isfinite(value)) {
    what = "value " + NonFiniteText(value);
  } else {
    for (int move = 0; move < kNumMoveIndices; ++move) {
      const float prior = computation->PriorOf(0, move);
      if (!std::isfinite(prior)) {
        what = "policy output " + std::to_string(move) + " " +
               NonFiniteText(prior);
        break;
      }
    }
  }
  if (what.empty()) return;
  throw Exception("The network of " + weights_path +
                  " computes outputs that are not finite with backend " +
                  network.backend_name() + " (" + what +
                  " for the starting position); it cannot be used.");
}

std::unique_ptr<Network> MakeBackend(const std::string& name,
                                     const pbtorvex::Net& net,
                                     const std::string& options_text,
                                     const OptionsDict* parent) {
  OptionsDict options(parent);
  options.ParseText(options_text);
  // Comes before Make so that the reads of the makers are covered by the checks.
  options.EnableReadChecks();
  std::unique_ptr<Network> network =
      BackendRegistry::Instance().Make(name, net, options);
  // Only after the makers have run is it known which keys were read. If this throws, the network
  // just built is destroyed with its unique_ptr.
  RejectUnreadOptions(options, name);
  return network;
}

std::vector<ChildBackendSpec> ChildBackends(const std::string& wrapper_name,
                                            const OptionsDict& options) {
  std::vector<ChildBackendSpec> children;
  for (const std::string& name : options.SubdictNames()) {
    const OptionsDict& child = options.Subdict(name);
    // The spec points into the caller's dictionary, so `options` must outlive the returned list.
    children.push_back({child.ValueOr<std::string>("backend", name), &child});
  }
  if (!children.empty()) return children;

  const std::string name = options.ValueOr<std::string>(
      "backend", BackendRegistry::Instance().DefaultName());
  // The single child reads the wrapper's own dictionary, so a child of the
  // same backend would build itself again without end.
  if (name == wrapper_name) {
    throw Exception("Backend " + wrapper_name +
                    " cannot wrap itself; name another backend for it.");
  }
  children.push_back({name, &options});
  return children;
}

}  // namespace torvex
