// A fixed set of worker threads that runs the tasks of parallel loops for
// every computation of one CPU network.
//
// A loop's caller works on its own loop as well, so a loop always finishes
// even while every worker is busy with loops of other computations; several
// search threads therefore share the workers without waiting for each other
// to finish. A task may itself run a loop on the same pool (a run of
// positions that cuts its layers): the inner loop's caller works on it too,
// so nesting cannot deadlock either.
//
// A network whose layers are cut across threads runs one short loop per
// layer, hundreds per evaluation, so waking a sleeping thread for each would
// cost more than the layer: the workers of a loop marked `more_follow` spin
// for a short while (kSpin) after it before they sleep, and so does the
// caller of such a loop waiting for its last tasks. The caller of any other
// loop (a search thread waiting for its batch) sleeps at once: its spinning
// took a core from the search threads and cost the 6 × 64 network about 3%
// of its nodes per second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace torvex::blas_backend {

// A non-owning reference to a callable taking a task index; unlike
// std::function it never allocates, so a loop costs no heap memory.
class TaskRef {
 public:
  template <typename F>
  TaskRef(F& callable)  // NOLINT: implicit by design
      : object_(static_cast<void*>(&callable)),
        call_([](void* object, int i) { (*static_cast<F*>(object))(i); }) {}
  void operator()(int i) const { call_(object_, i); }

 private:
  void* object_;
  void (*call_)(void*, int);
};

class TaskPool {
 public:
  // Starts `threads` - 1 workers (none for 1 thread).
  explicit TaskPool(int threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Threads that may work on one loop: the workers and the caller.
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls task(i) for every i in [0, count), spread over the workers and the
  // calling thread, and returns when all calls have returned. Tasks must not
  // throw. Any thread may call this, also concurrently. `more_follow` says
  // that the caller runs another loop right after this one (the next layer),
  // so the workers that helped wait for it spinning rather than asleep.
  template <typename F>
  void ParallelFor(int count, F&& task, bool more_follow = false) {
    RunLoop(count, TaskRef(task), more_follow);
  }

 private:
  void RunLoop(int count, TaskRef task, bool more_follow);

  struct Loop {
    const TaskRef* task = nullptr;
    int count = 0;
    bool more_follow = false;
    std::atomic<int> next{0};      // Next unclaimed index.
    std::atomic<int> finished{0};  // Tasks that have returned.
    // Workers inside the loop; changed under mutex_ (read without it while
    // the caller spins).
    std::atomic<int> helpers{0};
  };

  // Claims and runs indices of `loop` until none is left; returns how many
  // it ran.
  static int Work(Loop* loop);
  void WorkerMain();
  // Whether every task of `loop` has returned and every worker left it.
  static bool Done(const Loop& loop) {
    return loop.helpers.load(std::memory_order_acquire) == 0 &&
           loop.finished.load(std::memory_order_acquire) == loop.count;
  }

  // Guards loops_, stop_, sleeping_ and the changes of every Loop's
  // `helpers`. It is never held while a task runs. Lock order: it is the
  // only lock of the pool.
  std::mutex mutex_;
  std::condition_variable work_available_;  // A loop was queued, or stop_.
  std::condition_variable helper_left_;     // A worker left a loop.
  std::deque<Loop*> loops_;  // Loops that may have unclaimed indices.
  bool stop_ = false;
  int sleeping_ = 0;  // Workers waiting on work_available_.
  // loops_.size() (or 1 once stop_ is set), for workers that spin without
  // the lock; written under mutex_.
  std::atomic<int> queued_{0};
  // Workers spinning for a loop (no lock): a new loop wakes sleepers only
  // for the tasks these will not take.
  std::atomic<int> spinning_{0};
  std::vector<std::thread> workers_;
};

}  // namespace torvex::blas_backend
