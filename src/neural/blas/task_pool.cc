#include "neural/blas/task_pool.h"

#include <algorithm>

namespace torvex::blas_backend {

TaskPool::TaskPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    workers_.emplace_back([this] { WorkerMain(); });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_available_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void TaskPool::Work(Loop* loop) {
  for (;;) {
    const int i = loop->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= loop->count) return;
    (*loop->task)(i);
    loop->finished.fetch_add(1, std::memory_order_acq_rel);
  }
}

void TaskPool::RunLoop(int count, TaskRef task) {
  if (count <= 0) return;
  if (count == 1 || workers_.empty()) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  Loop loop;
  loop.task = &task;
  loop.count = count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loops_.push_back(&loop);
  }
  work_available_.notify_all();
  Work(&loop);

  // Every index is claimed: withdraw the loop so that no further worker
  // enters it, then wait for the tasks still running and for the workers to
  // leave (the loop lives on this stack frame).
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = std::find(loops_.begin(), loops_.end(), &loop);
  if (it != loops_.end()) loops_.erase(it);
  helper_left_.wait(lock, [&] {
    return loop.helpers == 0 &&
           loop.finished.load(std::memory_order_acquire) == count;
  });
}

void TaskPool::WorkerMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_available_.wait(lock, [&] { return stop_ || !loops_.empty(); });
    if (stop_) return;
    Loop* loop = loops_.front();
    ++loop->helpers;
    lock.unlock();
    Work(loop);
    lock.lock();
    // The loop has no unclaimed index left; take it off the queue so that
    // idle workers go back to sleep.
    const auto it = std::find(loops_.begin(), loops_.end(), loop);
    if (it != loops_.end()) loops_.erase(it);
    --loop->helpers;
    helper_left_.notify_all();
  }
}

}  // namespace torvex::blas_backend
