// The process-wide table of named backend constructors, the options that
// choose a network, and LoadBackend, which turns them into a ready backend.
//
// Each backend registers itself from a static BackendRegistration in its own
// source file; the registry keeps the entries sorted so that the preferred
// backend comes first. Registration happens during static initialisation
// (single-threaded); afterwards the registry is only read and may be used
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "neural/network.h"

namespace pbtorvex {
class Net;
}

namespace torvex {

class OptionsDict;
class OptionsParser;
struct OptionSpec;

// Ends the help of every mode's Threads option. The search threads mostly
// wait for the network; the cores are used by the CPU backend's own threads,
// which default to one per core but one whatever Threads says.
inline constexpr const char* kCpuCoresHelp =
    " These threads gather positions for the network and mostly wait for it; "
    "the CPU backend \"blas\" computes on threads of its own, one per core "
    "but one (with the search threads, which compute too, that fills the "
    "cores) unless BackendOptions sets threads=N. To keep Torvex to N cores, "
    "set Threads to 1 and BackendOptions to threads=N (--threads=1 "
    "--backend-opts=threads=N).";

// Builds a backend from the validated weights and its options dictionary.
// Both live only for the duration of the call; a backend copies what it
// keeps.
using BackendMaker = std::function<std::unique_ptr<Network>(
    const pbtorvex::Net& net, const OptionsDict& options)>;

// Whether a backend can run on this machine (a GPU backend needs a device).
// An empty function means always.
using BackendAvailability = std::function<bool()>;

struct BackendEntry {
  std::string name;
  BackendMaker maker;
  int priority;
  BackendAvailability available;
};

class BackendRegistry {
 public:
  // The one process-wide registry, created on first use. Other instances
  // serve tests only.
  static BackendRegistry& Instance();
  BackendRegistry() = default;

  // Adds a backend and re-sorts: priority descending, then name ascending
  // (byte-wise). Duplicate names are kept; lookups find the first.
  void Add(const std::string& name, BackendMaker maker, int priority,
           BackendAvailability available = {});
  // Backend names in registry order (most preferred first).
  std::vector<std::string> Names() const;
  // Whether a backend of this name is registered and can run here.
  bool CanRun(const std::string& name) const;
  // The backend used when the user names none: the most preferred one that
  // can run on this machine, else the most preferred one, else "<none>".
  std::string DefaultName() const;
  // Logs "Creating backend [name]..." and builds the first backend called
  // `name` (case-sensitive). Throws Exception "Unknown backend: " + name.
  // An OptionKindError from the maker becomes "Backend NAME: " + its
  // message; other exceptions from the maker pass through unchanged.
  std::unique_ptr<Network> Make(const std::string& name,
                                const pbtorvex::Net& net,
                                const OptionsDict& options) const;

 private:
  std::vector<BackendEntry> entries_;
};

// Registers a backend when constructed; define one static instance per
// backend source file, e.g.
//   BackendRegistration kRandomRegistration("random", MakeRandom, -900);
class BackendRegistration {
 public:
  BackendRegistration(const std::string& name, BackendMaker maker, int priority,
                      BackendAvailability available = {});
};

// The three options that choose a network.
extern const OptionSpec kWeightsOptionId;         // "weights" / WeightsFile
extern const OptionSpec kBackendOptionId;         // "backend" / Backend
extern const OptionSpec kBackendOptionsOptionId;  // "backend-opts"

// Declares "weights", "backend" (a choice over the registered names, by
// default the registry's DefaultName) and "backend-opts" in `parser`.
void DeclareBackendOptions(OptionsParser* parser);

// Reads the weights (discovering them for "<autodiscover>"), parses
// "backend-opts" into a dictionary whose parent is `options`, makes the
// chosen backend with them (MakeBackend) and checks it with
// CheckFiniteOutputs. Weights and option-text errors are thrown before any
// backend is made.
std::unique_ptr<Network> LoadBackend(const OptionsDict& options);

// Makes backend `name` with the options typed by the user in `options_text`
// (the "backend-opts" syntax), which fall back to `parent` (may be null).
// Those options are checked: a value of the wrong kind ("max_batch=abc",
// "max_batch=1.5") throws "Backend NAME: option KEY must be ..., not
// VALUE." and a key or subdictionary that no backend read ("foo=bar")
// throws "Backend NAME: unknown option KEY.", naming the backend whose
// dictionary holds it.
std::unique_ptr<Network> MakeBackend(const std::string& name,
                                     const pbtorvex::Net& net,
                                     const std::string& options_text,
                                     const OptionsDict* parent);

// Evaluates the starting position once with `network` and throws Exception
// (naming the weights file, the backend and the first bad output) when its
// value or any policy output is not finite: weights whose every number is
// finite can still overflow on the way through the network, and such a
// network must be refused before a search or a game relies on it.
void CheckFiniteOutputs(Network& network, const std::string& weights_path);

// One child of a wrapping backend: the backend to make and the dictionary it
// reads its options from.
struct ChildBackendSpec {
  std::string name;
  const OptionsDict* options;
};

// The children a wrapping backend called `wrapper_name` builds from its
// dictionary `options`: one per subdictionary in name order, named by the
// subdictionary's "backend" key (searched up the parents) or else the
// subdictionary's name; with no subdictionary, a single child over `options`
// itself named by its "backend" key or else the default backend
// (BackendRegistry::DefaultName).
// Throws Exception when that single child would be the wrapper itself
// (endless recursion).
std::vector<ChildBackendSpec> ChildBackends(const std::string& wrapper_name,
                                            const OptionsDict& options);

}  // namespace torvex
