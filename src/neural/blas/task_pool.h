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
// layer, hundreds per evaluation, some only a few microseconds long. So a
// loop takes no lock on its way: it is published in one of a fixed set of
// slots owned by the pool, and its indices are claimed with one atomic
// fetch-add each, by the caller and by whichever workers look. Only waking a
// sleeping thread takes the mutex. The workers of a loop marked
// `more_follow` spin for a short while (kSpin) after it before they sleep,
// and so does the caller of such a loop waiting for its last tasks. The
// caller of any other loop (a search thread waiting for its batch) sleeps at
// once: its spinning took a core from the search threads and cost the 6 × 64
// network about 3% of its nodes per second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  // Loops in flight at most; one that finds every slot taken runs on its
  // caller alone. Each caller has at most two (a batch's loop and the loop
  // of one of its split runs), so 64 is far more than a search uses.
  static constexpr int kSlots = 64;

  // One published loop. The caller owns the slot from AcquireSlot until
  // ReleaseSlot; `task` and `more_follow` are written before the loop is
  // published through `claims` (release) and read only by a thread whose
  // claim succeeded (acquire), and stay untouched until `finished` reaches
  // the count, so they need no atomics.
  struct alignas(64) Slot {
    // count << 32 | next unclaimed index. fetch_add(1) claims an index; it
    // counts only if it is below the count read in the same word, so a late
    // claim on an exhausted loop (or on a slot reused meanwhile) can never
    // take an index twice or run a task of the wrong loop.
    std::atomic<uint64_t> claims{0};
    std::atomic<int> finished{0};      // Tasks that have returned.
    std::atomic<bool> waiting{false};  // The caller sleeps on loop_done_.
    const TaskRef* task = nullptr;
    bool more_follow = false;
  };

  void RunLoop(int count, TaskRef task, bool more_follow);
  Slot* AcquireSlot();
  void ReleaseSlot(Slot* slot);
  // Claims and runs indices of `slot` until none is left; returns how many
  // it ran. `more_follow` receives the loop's flag when one ran.
  int Work(Slot* slot, bool* more_follow);
  // Runs claimable tasks of any published loop; whether any ran.
  bool WorkAny(bool* more_follow);
  bool HasWork() const;
  void WorkerMain();

  Slot slots_[kSlots];
  // Bit s: slot s belongs to a caller.
  std::atomic<uint64_t> owned_{0};
  // Bit s: slot s holds a loop that may have unclaimed indices; cleared by
  // its caller once every index is claimed. Workers look only at these.
  std::atomic<uint64_t> published_{0};

  // Guards the waits on both condition variables: a thread changes
  // sleeping_ and wake_epoch_ (and reads them) under it, and takes it
  // before notifying. It is never held while a task runs; it is the only
  // lock of the pool.
  std::mutex mutex_;
  std::condition_variable work_available_;  // wake_epoch_ changed, or stop_.
  std::condition_variable loop_done_;       // A sleeping caller's loop ended.
  std::atomic<bool> stop_{false};
  std::atomic<int> sleeping_{0};   // Workers asleep (or about to be).
  std::atomic<int> spinning_{0};   // Workers spinning for a new loop.
  uint64_t wake_epoch_ = 0;        // Bumped to wake sleepers.
  std::vector<std::thread> workers_;
};

}  // namespace torvex::blas_backend
