// "demux": splits each batch into slices and evaluates the slices in
// parallel on its children.
//
// RunBatch cuts the batch into as many slices as there are children (but no
// slice below "minimum-split-size" positions unless the batch is smaller),
// queues the computation once per slice and waits. Any worker takes a queue
// entry, gives the next slice to the next child in turn, evaluates it
// outside every lock and counts it finished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "neural/network.h"

namespace pbtorvex {
class Net;
}

namespace torvex {

class OptionsDict;
class DemuxingComputation;

class DemuxingNetwork : public Network {
 public:
  // Reads "minimum-split-size" (default 0), builds one child per
  // subdictionary (or one over `options` itself) and starts "threads"
  // workers per child; the workers serve every child. A child that fails to
  // load stops the workers already started and its Exception reaches the
  // caller.
  DemuxingNetwork(const pbtorvex::Net& net, const OptionsDict& options);
  // Stops and joins the workers (slices being evaluated finish first), then
  // releases the slices still queued: their RunBatch throws. Children are
  // destroyed last.
  ~DemuxingNetwork() override;

  std::unique_ptr<NetworkComputation> CreateComputation() override;

  // Queue entries (one per slice) waiting for a worker right now.
  int QueuedSlices();
  // True once the destructor has begun: RunBatch no longer queues.
  bool ShuttingDown();

 private:
  friend class DemuxingComputation;

  void AddChild(const std::string& name, const pbtorvex::Net& net,
                const OptionsDict& options);
  void WorkerLoop();
  // Queues one slice of `computation`. Returns false once the network is
  // shutting down, since no worker would take it any more.
  bool Enqueue(DemuxingComputation* computation);
  void Shutdown();

  // Created during construction, read-only afterwards; destroyed after the
  // workers are joined.
  std::vector<std::unique_ptr<Network>> children_;
  int minimum_split_size_ = 0;
  // Picks the child of the next slice; only the cyclic spread matters.
  std::atomic<uint64_t> next_child_{0};

  // Guards queue_ and stopping_. Lock order: a computation's own mutex may
  // be held while this one is taken (RunBatch queues its slices), never the
  // other way round.
  std::mutex mutex_;
  // Signalled when queue_ grows (wakes one worker) or stopping_ is set
  // (wakes all).
  std::condition_variable work_available_;
  std::deque<DemuxingComputation*> queue_;  // mutex_; not owned.
  bool stopping_ = false;                   // mutex_; set once.

  // Touched only by the constructor and Shutdown.
  std::vector<std::thread> workers_;
};

}  // namespace torvex
