// "multiplexing": gathers the small batches of several search threads into
// larger batches, evaluated by its own worker threads on its children.
//
// A search thread's RunBatch queues its computation and waits; a worker
// takes computations from the front of the queue in arrival order, moves
// their inputs into one merged computation of its child (up to "max_batch"
// positions, though the first one is always taken whole), evaluates it
// outside every lock and wakes the waiting threads. Results are read from
// the merged computation, which lives as long as any computation reading it.
#pragma once

#include <condition_variable>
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
class MuxingComputation;

class MuxingNetwork : public Network {
 public:
  // Builds one child per subdictionary of `options` (or one over `options`
  // itself) and starts "threads" workers per child, each gathering up to
  // "max_batch" positions. A child that fails to load stops the workers
  // already started and its Exception reaches the caller.
  MuxingNetwork(const pbtorvex::Net& net, const OptionsDict& options);
  // Stops and joins the workers (a batch being evaluated finishes first),
  // then releases the computations still queued: their RunBatch throws.
  // Children are destroyed last.
  ~MuxingNetwork() override;

  std::unique_ptr<NetworkComputation> CreateComputation() override;

  // Computations waiting for a worker right now.
  int QueuedComputations();
  // True once the destructor has begun: RunBatch no longer queues.
  bool ShuttingDown();

 private:
  friend class MuxingComputation;

  void AddChild(const std::string& name, const pbtorvex::Net& net,
                const OptionsDict& options);
  void WorkerLoop(Network* child, int max_batch);
  // Queues a computation for the workers. Throws Exception once the network
  // is shutting down, since no worker would take it any more.
  void Enqueue(MuxingComputation* computation);
  // Stops the workers, joins them and releases what is still queued.
  void Shutdown();

  // Created during construction, read-only afterwards; destroyed after the
  // workers are joined.
  std::vector<std::unique_ptr<Network>> children_;

  // Guards queue_ and stopping_. Lock order: a computation's own mutex is
  // never taken while this one is held (workers take them one after the
  // other).
  std::mutex mutex_;
  // Signalled when queue_ grows (wakes one worker) or stopping_ is set
  // (wakes all).
  std::condition_variable work_available_;
  std::deque<MuxingComputation*> queue_;  // mutex_; not owned.
  bool stopping_ = false;                 // mutex_; set once.

  // Touched only by the constructor and Shutdown.
  std::vector<std::thread> workers_;
};

}  // namespace torvex
