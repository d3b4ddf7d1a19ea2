/*
 * Wraps the random backend so that tests can watch, delay or break a child of another backend. The
 * maker turns options into settings, the network hands them to each computation, and the
 * computation forwards inputs and results to its random counterpart, adding the offsets as results
 * are read. Batch sizes, creations and the gate are global and shared by all probes, so a test
 * resets the records before counting and tells probes apart by tag.
 */
#include "probe_backend.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "neural/factory.h"
#include "neural/network_random.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex::probe {
namespace {

// Guards every record below and the gate. A leaf lock.
std::mutex records_mutex;
std::condition_variable gate_changed;
std::map<std::string, std::vector<int>> batch_sizes;  // records_mutex
std::vector<std::string> creations;                   // records_mutex
bool gate_open = true;                                // records_mutex
int waiting_at_gate = 0;                              // records_mutex

// Waiting releases the mutex, so other threads can still record, read the count or open the gate.
// When the gate is already open the count rises and falls under one lock, and no other thread sees
// it change.
void PassGate() {
  std::unique_lock<std::mutex> lock(records_mutex);
  ++waiting_at_gate;
  gate_changed.wait(lock, [] { return gate_open; });
  --waiting_at_gate;
}

struct ProbeSettings {
  std::string tag;
  float value_offset = 0;
  float policy_offset = 0;
  std::string gate;
  bool fail_marked = false;
};

class ProbeComputation : public NetworkComputation {
 public:
  ProbeComputation(const ProbeSettings& settings,
                   std::unique_ptr<NetworkComputation> inner)
      : settings_(settings), inner_(std::move(inner)) {}

  void PushInput(PlaneList&& input) override {
    // The mask has to be read before the planes are moved on. Once set, the flag stays set, so one
    // marked input fails the whole batch wherever it stands.
    marked_ = marked_ || input.at(1).mask == kFailMarker;
    inner_->PushInput(std::move(input));
  }
  void RunBatch() override {
    {
      // The lock ends with this inner block because PassGate takes the same mutex, which is not
      // recursive. Recording comes first, so a batch that is held up or fails is still listed.
      std::lock_guard<std::mutex> lock(records_mutex);
      batch_sizes[settings_.tag].push_back(inner_->InputCount());
    }
    if (settings_.gate == "batch") PassGate();
    // The failure comes after the gate, so a probe with both options can be held and then made to
    // throw on release.
    if (settings_.fail_marked && marked_) {
      throw Exception("probe batch failed");
    }
    inner_->RunBatch();
  }
  int InputCount() const override { return inner_->InputCount(); }
  float ValueOf(int sample) const override {
    // The offset is added on reading and the inner result stays as it was, so repeated reads
    // agree.
    return inner_->ValueOf(sample) + settings_.value_offset;
  }
  float PriorOf(int sample, int move_index) const override {
    return inner_->PriorOf(sample, move_index) + settings_.policy_offset;
  }

 private:
  const ProbeSettings settings_;
  std::unique_ptr<NetworkComputation> inner_;
  bool marked_ = false;
};

class ProbeNetwork : public Network {
 public:
  // The same options also go to the random backend, which takes its seed and delay from them.
  ProbeNetwork(const ProbeSettings& settings, const OptionsDict& options)
      : settings_(settings), inner_(options) {}

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    {
      std::lock_guard<std::mutex> lock(records_mutex);
      creations.push_back(settings_.tag);
    }
    if (settings_.gate == "create") PassGate();
    return std::make_unique<ProbeComputation>(settings_,
                                              inner_.CreateComputation());
  }

 private:
  const ProbeSettings settings_;
  RandomNetwork inner_;
};

std::unique_ptr<Network> MakeProbe(const pbtorvex::Net&,
                                   const OptionsDict& options) {
  ProbeSettings settings;
  settings.tag = options.ValueOr<std::string>("tag", "");
  settings.value_offset = options.ValueOr<float>("value_offset", 0);
  settings.policy_offset = options.ValueOr<float>("policy_offset", 0);
  settings.gate = options.ValueOr<std::string>("gate", "");
  const std::string fail = options.ValueOr<std::string>("fail", "");
  // Thrown before any network exists, so the failure appears while the wrapping backend is being
  // built.
  if (fail == "load") throw Exception("probe cannot load");
  settings.fail_marked = fail == "marked";
  return std::make_unique<ProbeNetwork>(settings, options);
}

// Registration happens during static initialisation, so linking this source into a test program is
// enough to make "probe" available by name.
const BackendRegistration kProbeRegistration("probe", MakeProbe, -100001);

}  // namespace

// The gate is not touched: a test that closed it has to open it again itself.
void ResetRecords() {
  std::lock_guard<std::mutex> lock(records_mutex);
  batch_sizes.clear();
  creations.clear();
}

std::vector<int> BatchSizes(const std::string& tag) {
  std::lock_guard<std::mutex> lock(records_mutex);
  // Indexing adds an empty entry for an unknown tag, so a probe that never ran reports zero
  // batches. The result is a copy, unaffected by later batches.
  return batch_sizes[tag];
}

std::vector<std::string> Creations() {
  std::lock_guard<std::mutex> lock(records_mutex);
  return creations;
}

void CloseGate() {
  std::lock_guard<std::mutex> lock(records_mutex);
  gate_open = false;
}

void OpenGate() {
  std::lock_guard<std::mutex> lock(records_mutex);
  gate_open = true;
  // All waiting threads are woken, and later ones pass straight through until the gate is closed
  // again.
  gate_changed.notify_all();
}

int WaitingAtGate() {
  std::lock_guard<std::mutex> lock(records_mutex);
  return waiting_at_gate;
}

bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout. No lock is held here, so it may call WaitingAtGate or BatchSizes.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

PlaneList NumberedPlanes(uint64_t id) {
  PlaneList planes(kInputPlanes);
  // The number alone tells the samples apart: 1 and 2 differ just in the mask of plane 0. Plane 1
  // stays free for the failure marker.
  planes[0].mask = id;
  planes[111].Fill(1.0f);
  return planes;
}

}  // namespace torvex::probe
