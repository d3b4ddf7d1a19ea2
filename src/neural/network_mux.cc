#include "neural/network_mux.h"

#include <optional>
#include <utility>

#include "neural/combining.h"
#include "neural/factory.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {

namespace {
constexpr const char* kName = "multiplexing";
constexpr int kDefaultThreads = 1;
constexpr int kDefaultMaxBatch = 256;
}  // namespace

// One search thread's batch. Its inputs move into a worker's merged
// computation; its results are read from there.
class MuxingComputation : public NetworkComputation {
 public:
  explicit MuxingComputation(MuxingNetwork* network) : network_(network) {}

  void PushInput(PlaneList&& input) override {
    inputs_.push_back(std::move(input));
  }

  // Queues this computation and waits until a worker has evaluated it (or
  // the network released it). Throws an Exception with the error of the
  // merged batch.
  void RunBatch() override {
    network_->Enqueue(this);
    std::unique_lock<std::mutex> lock(mutex_);
    ready_signal_.wait(lock, [this] { return ready_; });
    if (error_) throw Exception(*error_);
  }

  int InputCount() const override { return static_cast<int>(inputs_.size()); }

  float ValueOf(int sample) const override {
    return Parent().ValueOf(offset_ + sample);
  }
  float PriorOf(int sample, int move_index) const override {
    return Parent().PriorOf(offset_ + sample, move_index);
  }

  // Called by a worker under the network's mutex, while the owning thread
  // waits in RunBatch: moves the inputs into `parent`, which will hold the
  // results from `offset_` on.
  void AttachToParent(const std::shared_ptr<NetworkComputation>& parent) {
    parent_ = parent;
    offset_ = parent->InputCount();
    for (PlaneList& input : inputs_) parent->PushInput(std::move(input));
  }

  // Ends the wait in RunBatch; RunBatch throws `error` when there is one.
  void MarkReady(const std::optional<std::string>& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
    ready_ = true;
    ready_signal_.notify_one();
  }

 private:
  const NetworkComputation& Parent() const {
    if (!parent_ || error_) {
      throw Exception("Backend multiplexing: no results for this batch.");
    }
    return *parent_;
  }

  MuxingNetwork* const network_;
  // Filled by the owner before RunBatch; AttachToParent moves the elements
  // out (their number, the InputCount, stays).
  std::vector<PlaneList> inputs_;
  // Written by AttachToParent while the owner waits; the owner reads them
  // after RunBatch, ordered by mutex_.
  std::shared_ptr<NetworkComputation> parent_;
  int offset_ = 0;

  // Guards ready_ and error_. Taken only after the network's mutex is
  // released (never the other way round).
  std::mutex mutex_;
  std::condition_variable ready_signal_;
  bool ready_ = false;                // mutex_
  std::optional<std::string> error_;  // mutex_
};

MuxingNetwork::MuxingNetwork(const pbtorvex::Net& net,
                             const OptionsDict& options) {
  try {
    for (const ChildBackendSpec& child : ChildBackends(kName, options)) {
      AddChild(child.name, net, *child.options);
    }
  } catch (...) {
    Shutdown();
    throw;
  }
}

MuxingNetwork::~MuxingNetwork() { Shutdown(); }

void MuxingNetwork::AddChild(const std::string& name, const pbtorvex::Net& net,
                             const OptionsDict& options) {
  const int threads =
      ReadWorkerThreads(options, "threads", kDefaultThreads, kName);
  const int max_batch = options.ValueOr<int>("max_batch", kDefaultMaxBatch);
  children_.push_back(BackendRegistry::Instance().Make(name, net, options));
  Network* child = children_.back().get();
  for (int i = 0; i < threads; ++i) {
    workers_.push_back(StartWorkerThread(
        [this, child, max_batch] { WorkerLoop(child, max_batch); }, kName));
  }
}

std::unique_ptr<NetworkComputation> MuxingNetwork::CreateComputation() {
  return std::make_unique<MuxingComputation>(this);
}

int MuxingNetwork::QueuedComputations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(queue_.size());
}

bool MuxingNetwork::ShuttingDown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void MuxingNetwork::Enqueue(MuxingComputation* computation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) throw Exception(ShutDownMessage(kName));
    queue_.push_back(computation);
  }
  work_available_.notify_one();
}

void MuxingNetwork::WorkerLoop(Network* child, int max_batch) {
  while (true) {
    // Made before waiting, so that a queued batch starts without delay. An
    // error here (or while gathering or evaluating) is handed to every
    // computation of the batch instead of ending the worker.
    std::shared_ptr<NetworkComputation> merged;
    std::optional<std::string> error;
    try {
      merged = child->CreateComputation();
      if (!merged) error = "Backend multiplexing: a child made no computation.";
    } catch (...) {
      error = CurrentErrorMessage();
    }

    std::vector<MuxingComputation*> taken;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_available_.wait(lock,
                           [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // Strict arrival order: a computation that does not fit ends the
      // gathering and stays at the front. The first is always taken.
      int gathered = 0;
      while (!queue_.empty()) {
        MuxingComputation* front = queue_.front();
        if (gathered > 0 && gathered + front->InputCount() > max_batch) break;
        queue_.pop_front();
        taken.push_back(front);
        gathered += front->InputCount();
        if (error) continue;
        try {
          front->AttachToParent(merged);
        } catch (...) {
          error = CurrentErrorMessage();
        }
      }
    }

    if (!error) {
      try {
        merged->RunBatch();
      } catch (...) {
        error = CurrentErrorMessage();
      }
    }
    for (MuxingComputation* computation : taken) {
      computation->MarkReady(error);
    }
  }
}

void MuxingNetwork::Shutdown() {
  const std::deque<MuxingComputation*> left =
      StopWorkers(&mutex_, &stopping_, &work_available_, &workers_, &queue_);
  const std::optional<std::string> error = ShutDownMessage(kName);
  for (MuxingComputation* computation : left) computation->MarkReady(error);
  children_.clear();
}

namespace {

std::unique_ptr<Network> MakeMuxingNetwork(const pbtorvex::Net& net,
                                           const OptionsDict& options) {
  return std::make_unique<MuxingNetwork>(net, options);
}

const BackendRegistration kMuxingRegistration(kName, MakeMuxingNetwork, -1000);

}  // namespace

}  // namespace torvex
