#include "neural/blas/task_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>

namespace torvex::blas_backend {

namespace {

// How long an idle worker, or a caller whose last tasks still run elsewhere,
// spins before it sleeps: longer than the gap between the layers of one
// evaluation, short enough that idle workers cost nothing between searches.
constexpr auto kSpin = std::chrono::microseconds(200);
// After this much of kSpin a spinning thread yields between its checks: on
// a machine with more runnable threads than cores it then hands its core to
// one that works (perhaps the one running the task it waits for).
constexpr auto kSpinWithoutYield = std::chrono::microseconds(20);

// Spins until `ready()` or kSpin has passed; returns ready().
template <typename F>
bool SpinUntil(F&& ready) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      _mm_pause();
    }
    const auto spun = std::chrono::steady_clock::now() - start;
    if (spun > kSpin) return ready();
    if (spun > kSpinWithoutYield) std::this_thread::yield();
  }
}

}  // namespace

TaskPool::TaskPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    workers_.emplace_back([this] { WorkerMain(); });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queued_.store(1, std::memory_order_relaxed);
  }
  work_available_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

int TaskPool::Work(Loop* loop) {
  for (int done = 0;; ++done) {
    const int i = loop->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= loop->count) return done;
    (*loop->task)(i);
    loop->finished.fetch_add(1, std::memory_order_acq_rel);
  }
}

void TaskPool::RunLoop(int count, TaskRef task, bool more_follow) {
  if (count <= 0) return;
  if (count == 1 || workers_.empty()) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  Loop loop;
  loop.task = &task;
  loop.count = count;
  loop.more_follow = more_follow;
  int wake;
  bool wake_all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loops_.push_back(&loop);
    queued_.store(static_cast<int>(loops_.size()), std::memory_order_release);
    // No more sleepers than the loop has tasks for besides the caller's
    // and the spinning workers'; all of them with one call when all are
    // wanted.
    wake = std::min(sleeping_,
                    count - 1 - spinning_.load(std::memory_order_acquire));
    wake_all = wake > 1 && wake == sleeping_;
  }
  if (wake_all) {
    work_available_.notify_all();
  } else {
    for (int i = 0; i < wake; ++i) work_available_.notify_one();
  }
  Work(&loop);

  // Every index is claimed: withdraw the loop so that no further worker
  // enters it, then wait for the tasks still running and for the workers to
  // leave (the loop lives on this stack frame).
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(loops_.begin(), loops_.end(), &loop);
    if (it != loops_.end()) loops_.erase(it);
    queued_.store(static_cast<int>(loops_.size()), std::memory_order_release);
  }
  if (more_follow && SpinUntil([&] { return Done(loop); })) return;
  std::unique_lock<std::mutex> lock(mutex_);
  helper_left_.wait(lock, [&] { return Done(loop); });
}

void TaskPool::WorkerMain() {
  // Only a worker that ran tasks of a loop with more to follow spins for the
  // next one; one that found nothing left was not needed and sleeps at
  // once, so that loops of few tasks keep only as many threads busy as they
  // use.
  bool needed = false;
  for (;;) {
    if (needed) {
      spinning_.fetch_add(1, std::memory_order_acq_rel);
      SpinUntil([&] { return queued_.load(std::memory_order_acquire) > 0; });
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && loops_.empty()) {
      ++sleeping_;
      work_available_.wait(lock);
      --sleeping_;
    }
    if (stop_) return;
    Loop* loop = loops_.front();
    loop->helpers.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    needed = Work(loop) > 0 && loop->more_follow;
    lock.lock();
    // The loop has no unclaimed index left; take it off the queue so that
    // idle workers do not enter it again.
    const auto it = std::find(loops_.begin(), loops_.end(), loop);
    if (it != loops_.end()) loops_.erase(it);
    queued_.store(static_cast<int>(loops_.size()), std::memory_order_release);
    // The last access to the loop: its caller may return once it reads 0.
    loop->helpers.fetch_sub(1, std::memory_order_release);
    lock.unlock();
    helper_left_.notify_all();
  }
}

}  // namespace torvex::blas_backend
