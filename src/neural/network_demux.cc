#include "neural/network_demux.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "neural/combining.h"
#include "neural/factory.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {

namespace {
constexpr const char* kName = "demux";
constexpr int kDefaultThreads = 1;
}  // namespace

// One search thread's batch, evaluated as slices on the children. Slice i
// holds positions i * slice_size_ ... (i + 1) * slice_size_ - 1.
class DemuxingComputation : public NetworkComputation {
 public:
  explicit DemuxingComputation(DemuxingNetwork* network) : network_(network) {}

  void PushInput(PlaneList&& input) override {
    inputs_.push_back(std::move(input));
  }

  // Queues one entry per slice and waits until every slice is finished.
  // Throws an Exception with the first error of a slice.
  void RunBatch() override {
    const int batch = InputCount();
    if (batch == 0) return;
    const int children = static_cast<int>(network_->children_.size());
    std::unique_lock<std::mutex> lock(mutex_);
    slice_size_ = (batch + children - 1) / children;
    if (slice_size_ < network_->minimum_split_size_) {
      slice_size_ = std::min(network_->minimum_split_size_, batch);
    }
    const int slices = (batch + slice_size_ - 1) / slice_size_;
    pending_ = slices;
    for (int i = 0; i < slices; ++i) {
      if (!network_->Enqueue(this)) {
        // Shutting down: the entries already queued are released by the
        // network; the others are never queued.
        pending_ -= slices - i;
        if (!error_) error_ = ShutDownMessage(kName);
        break;
      }
    }
    all_finished_.wait(lock, [this] { return pending_ == 0; });
    if (error_) throw Exception(*error_);
  }

  int InputCount() const override { return static_cast<int>(inputs_.size()); }

  float ValueOf(int sample) const override {
    return Slice(sample).ValueOf(sample % slice_size_);
  }
  float PriorOf(int sample, int move_index) const override {
    return Slice(sample).PriorOf(sample % slice_size_, move_index);
  }

  // Called by a worker: gives the next slice to `child`, evaluates it and
  // counts it finished, passing any error on to RunBatch.
  void RunSlice(Network* child) {
    std::optional<std::string> error;
    try {
      TakeSlice(child)->RunBatch();
    } catch (...) {
      error = CurrentErrorMessage();
    }
    FinishSlice(error);
  }

  // Counts one queue entry finished; the last one wakes RunBatch.
  void FinishSlice(const std::optional<std::string>& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    if (--pending_ == 0) all_finished_.notify_one();
  }

 private:
  // Moves the inputs of the next slice into a new computation of `child`.
  // The slot is reserved first, so the i-th call always receives slice i,
  // whichever worker makes it, even when an earlier call failed.
  NetworkComputation* TakeSlice(Network* child) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int index = static_cast<int>(slices_.size());
    slices_.emplace_back();
    std::unique_ptr<NetworkComputation> slice = child->CreateComputation();
    if (!slice) throw Exception("Backend demux: a child made no computation.");
    const int begin = index * slice_size_;
    const int end = std::min(begin + slice_size_, InputCount());
    for (int i = begin; i < end; ++i) slice->PushInput(std::move(inputs_[i]));
    slices_[index] = std::move(slice);
    return slices_[index].get();
  }

  const NetworkComputation& Slice(int sample) const {
    const size_t index = slice_size_ > 0 ? sample / slice_size_ : 0;
    if (error_ || index >= slices_.size() || !slices_[index]) {
      throw Exception("Backend demux: no results for this batch.");
    }
    return *slices_[index];
  }

  DemuxingNetwork* const network_;
  // Filled by the owner before RunBatch; the size never changes afterwards,
  // the elements are moved out by TakeSlice under mutex_.
  std::vector<PlaneList> inputs_;

  // Guards slices_, pending_ and error_ (and slice_size_, written by
  // RunBatch before any slice is queued). May be held while the network's
  // mutex is taken, never the other way round.
  std::mutex mutex_;
  std::condition_variable all_finished_;
  std::vector<std::unique_ptr<NetworkComputation>> slices_;  // mutex_
  int pending_ = 0;                                          // mutex_
  int slice_size_ = 0;                                       // mutex_
  std::optional<std::string> error_;                         // mutex_
};

DemuxingNetwork::DemuxingNetwork(const pbtorvex::Net& net,
                                 const OptionsDict& options)
    : minimum_split_size_(options.ValueOr<int>("minimum-split-size", 0)) {
  try {
    for (const ChildBackendSpec& child : ChildBackends(kName, options)) {
      AddChild(child.name, net, *child.options);
    }
  } catch (...) {
    Shutdown();
    throw;
  }
}

DemuxingNetwork::~DemuxingNetwork() { Shutdown(); }

void DemuxingNetwork::AddChild(const std::string& name,
                               const pbtorvex::Net& net,
                               const OptionsDict& options) {
  const int threads =
      ReadWorkerThreads(options, "threads", kDefaultThreads, kName);
  children_.push_back(BackendRegistry::Instance().Make(name, net, options));
  for (int i = 0; i < threads; ++i) {
    workers_.push_back(StartWorkerThread([this] { WorkerLoop(); }, kName));
  }
}

std::unique_ptr<NetworkComputation> DemuxingNetwork::CreateComputation() {
  return std::make_unique<DemuxingComputation>(this);
}

int DemuxingNetwork::QueuedSlices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(queue_.size());
}

bool DemuxingNetwork::ShuttingDown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool DemuxingNetwork::Enqueue(DemuxingComputation* computation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(computation);
  }
  work_available_.notify_one();
  return true;
}

void DemuxingNetwork::WorkerLoop() {
  while (true) {
    DemuxingComputation* computation;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_available_.wait(lock,
                           [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      computation = queue_.front();
      queue_.pop_front();
    }
    // children_ is complete: a computation exists only after construction.
    const uint64_t k = ++next_child_;
    computation->RunSlice(children_[k % children_.size()].get());
  }
}

void DemuxingNetwork::Shutdown() {
  const std::deque<DemuxingComputation*> left =
      StopWorkers(&mutex_, &stopping_, &work_available_, &workers_, &queue_);
  // A computation queued k times is released k times; its RunBatch returns
  // after the last of them.
  const std::optional<std::string> error = ShutDownMessage(kName);
  for (DemuxingComputation* computation : left) {
    computation->FinishSlice(error);
  }
  children_.clear();
}

namespace {

std::unique_ptr<Network> MakeDemuxingNetwork(const pbtorvex::Net& net,
                                             const OptionsDict& options) {
  return std::make_unique<DemuxingNetwork>(net, options);
}

const BackendRegistration kDemuxingRegistration(kName, MakeDemuxingNetwork,
                                                -1001);

}  // namespace

}  // namespace torvex
