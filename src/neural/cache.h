// The evaluation cache: network results of recently evaluated positions,
// keyed by a 64-bit hash of the position and its recent history, and the
// computation wrapper through which the search adds positions to a batch.
//
// Values in use by a running computation are pinned: an evicted item that is
// still pinned moves to the evicted list and stays valid until its last pin
// is released. Lookups do not change the recency order, so items are evicted
// in order of insertion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "neural/network.h"

namespace torvex {

// 64-bit FNV-1a over the key's 8 bytes, least significant byte first. The
// bucket of a key is this hash modulo the number of buckets.
constexpr uint64_t CacheKeyHash(uint64_t key) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 8; ++i) {
    hash ^= (key >> (8 * i)) & 0xff;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Number of buckets for a capacity: floor(capacity * 1.33 + 1), so chains
// stay short when the cache is full. Negative capacities count as 0.
inline size_t CacheBucketCount(int capacity) {
  return static_cast<size_t>(
      static_cast<double>(capacity < 0 ? 0 : capacity) * 1.33 + 1.0);
}

// A cache of owned values of type V under unsigned 64-bit keys, evicting
// the oldest insertion first. Every operation is thread-safe.
template <typename V>
class LruCache {
 public:
  explicit LruCache(int capacity = 128);
  // Frees every item, including evicted ones still pinned: every pin holder
  // (computation) must be destroyed before the cache.
  ~LruCache();
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Stores `value` under `key`, replacing (evicting) an item with the same
  // key and evicting the oldest items to make room. With capacity 0 the
  // value is simply destroyed.
  void Insert(uint64_t key, std::unique_ptr<V> value);
  // The value under `key` with one more pin, or nullptr. Every non-null
  // result must be released with Unpin(key, value) (PinnedEntry does this).
  V* FindAndPin(uint64_t key);
  // Releases one pin taken by FindAndPin. A pinned item that was evicted
  // meanwhile is freed with its last pin.
  void Unpin(uint64_t key, V* value);
  // Whether `key` is cached, without pinning.
  bool Contains(uint64_t key);
  // Evicts the oldest items down to the new capacity and rebuilds the
  // buckets. Negative capacities count as 0. Same capacity: no change. A
  // smaller capacity gives the memory of the old bucket array and of the
  // evicted items back to the operating system. Throws std::bad_alloc,
  // leaving the cache unchanged, when the new buckets cannot be allocated.
  void Resize(int capacity);
  // Evicts every item; pinned ones stay alive on the evicted list.
  void Clear();

  int Size() const;
  int Capacity() const { return capacity_.load(std::memory_order_relaxed); }
  // Items alive: cached, or evicted but still pinned.
  int Allocated() const;
  size_t BucketCount() const;
  // Entries the bucket array has memory for (at least BucketCount()).
  size_t BucketCapacity() const;

 private:
  struct Item {
    uint64_t key;
    std::unique_ptr<V> value;
    int pins = 0;
    Item* next_in_bucket = nullptr;  // Also the link of the evicted list.
    Item* newer = nullptr;
    Item* older = nullptr;
  };

  // Every helper below is called with mutex_ held.
  Item** BucketHead(uint64_t key);
  Item* FindLocked(uint64_t key);
  void Evict(Item* item);
  void EvictOldestWhileAbove(int size);
  // Puts every cached item into `buckets`, which become the buckets; the
  // old array is returned so that it can be freed outside the lock.
  std::vector<Item*> RebuildBuckets(std::vector<Item*> buckets);

  // The capacity is read without the mutex by the capacity-0 shortcuts and
  // Capacity(); it is written only under mutex_.
  std::atomic<int> capacity_;
  // Guards every field below and every Item reachable from them. Leaf lock:
  // nothing else is locked while it is held.
  mutable std::mutex mutex_;
  int size_ = 0;
  int allocated_ = 0;
  Item* newest_ = nullptr;
  Item* oldest_ = nullptr;
  Item* evicted_ = nullptr;
  std::vector<Item*> buckets_;
};

// Holds one pin of a cache value and releases it when destroyed.
template <typename V>
class PinnedEntry {
 public:
  PinnedEntry() = default;
  PinnedEntry(LruCache<V>* cache, uint64_t key, V* value)
      : cache_(cache), key_(key), value_(value) {}
  PinnedEntry(PinnedEntry&& other) noexcept { *this = std::move(other); }
  PinnedEntry& operator=(PinnedEntry&& other) noexcept {
    if (this != &other) {
      Release();
      cache_ = other.cache_;
      key_ = other.key_;
      value_ = other.value_;
      other.value_ = nullptr;
    }
    return *this;
  }
  ~PinnedEntry() { Release(); }

  V* value() const { return value_; }
  void Release() {
    if (value_) cache_->Unpin(key_, value_);
    value_ = nullptr;
  }

 private:
  LruCache<V>* cache_ = nullptr;
  uint64_t key_ = 0;
  V* value_ = nullptr;
};

// The cached network result of one position: its value q and the raw priors
// of the moves that were asked for, in the order asked. The priors live in
// the same allocation as the header (one allocation per entry keeps the
// cache near 280 bytes per position with 30 moves).
class CachedNNRequest {
 public:
  static constexpr int kMaxPriors = 255;

  // A request with room for min(count, kMaxPriors) priors, all zero.
  static std::unique_ptr<CachedNNRequest> Create(float q, int count);
  // Frees the variable-sized allocation made by Create.
  void operator delete(CachedNNRequest* request, std::destroying_delete_t);

  float q() const { return q_; }
  int count() const { return count_; }
  uint16_t move_index(int i) const { return Moves()[i]; }
  float prior(int i) const { return Priors()[i]; }
  void Set(int i, uint16_t move_index, float prior) {
    Moves()[i] = move_index;
    Priors()[i] = prior;
  }
  // Looks `move_index` up among at most count() pairs starting at *cursor,
  // advancing the cursor (cyclically) past every pair looked at. 0 if not
  // cached. Asking in caching order makes every lookup hit at once.
  float FindPrior(int move_index, int* cursor) const;

 private:
  CachedNNRequest(float q, int count) : q_(q), count_(count) {}
  static size_t PriorsOffset(int count);
  uint16_t* Moves() const;
  float* Priors() const;

  float q_;
  uint8_t count_;
  // Followed in memory by uint16_t moves[count_], then, 4-byte aligned,
  // float priors[count_].
};

// The member functions of LruCache are defined in cache.cc and instantiated
// there for the evaluation cache.
extern template class LruCache<CachedNNRequest>;
using NNCache = LruCache<CachedNNRequest>;
using NNCachePin = PinnedEntry<CachedNNRequest>;

// Wraps one network computation for one search iteration: positions found
// in the cache are answered from it (pinned), the others go to the network
// and are inserted into the cache once the batch has run. Used by one thread.
class CachedComputation {
 public:
  // `backend_name` names the backend in the message of a non-finite result.
  CachedComputation(std::unique_ptr<NetworkComputation> parent, NNCache* cache,
                    std::string backend_name = "");
  ~CachedComputation();

  // Adds `key` as a cache hit if it is cached; false (nothing added) if not.
  bool AddCachedInput(uint64_t key);
  // Adds a position: a cache hit when cached (planes and moves are then
  // dropped), otherwise a network input whose priors will be cached for
  // `move_indices` (at most CachedNNRequest::kMaxPriors of them are kept).
  void PushInput(uint64_t key, PlaneList&& planes,
                 std::vector<uint16_t> move_indices);
  // Removes the last entry, which must be a cache hit, releasing its pin.
  // Throws Exception otherwise.
  void RemoveLastHit();
  // Positions that go to the network.
  int CacheMisses() const;
  // All positions added.
  int BatchSize() const;
  // Runs the network on the misses (not at all when there are none) and
  // caches their results. A value or a prior of a listed move that is not
  // finite throws Exception naming the backend, and is never cached: the
  // search could not rank moves by it.
  void RunBatch();
  // Value of entry i, from the cache for a hit, else from the network.
  float Value(int i) const;
  // Prior of `move_index` for entry i; 0 for a hit that lacks the move.
  float Prior(int i, int move_index) const;

 private:
  struct BatchEntry {
    uint64_t key = 0;
    NNCachePin pin;            // Set for a cache hit.
    int index_in_parent = -1;  // -1 for a cache hit.
    std::vector<uint16_t> move_indices;
    mutable int cursor = 0;  // Next start of a prior lookup in a hit.
  };

  // Declared before entries_ so that every pin is released first.
  [[noreturn]] void NotFinite(const char* what, float number) const;

  std::unique_ptr<NetworkComputation> parent_;
  NNCache* cache_;
  std::string backend_name_;
  std::vector<BatchEntry> entries_;
};

}  // namespace torvex
