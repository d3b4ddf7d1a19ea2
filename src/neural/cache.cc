/*
 * Keeps network results in a hash table threaded with a list in insertion order, and wraps a
 * network batch so that cached positions skip the network. A cached item sits on one bucket chain
 * and on the newest-to-oldest list; eviction takes it off both, then frees it or, while it is
 * pinned, parks it on a separate list until Unpin drops the last pin. Entries are added first, and
 * PushInput sends misses on to the parent computation. RunBatch then evaluates these and inserts
 * their results, after which Value and Prior read hits from the pinned items and misses from the
 * parent.
 */
#include "neural/cache.h"

#include <algorithm>
#include <cmath>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "utils/exception.h"

namespace torvex {

namespace {

// The allocator keeps freed small blocks (evicted items) for reuse; after a
// cache has shrunk, most of that memory will never be needed again, so the
// unused pages go back to the system.
void ReturnFreedMemoryToSystem() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// LruCache

template <typename V>
LruCache<V>::LruCache(int capacity) : capacity_(std::max(capacity, 0)) {
  // There is at least one bucket even at capacity 0, so the modulo in BucketHead never divides by
  // zero. Capacity 128 gives 171 buckets (171.24 rounded down).
  buckets_.assign(CacheBucketCount(capacity_.load()), nullptr);
}

template <typename V>
LruCache<V>::~LruCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  EvictOldestWhileAbove(0);
  // Pin holders must be gone by now; free what they left on the evicted
  // list rather than leak it.
  while (evicted_) {
    Item* item = evicted_;
    evicted_ = item->next_in_bucket;
    delete item;
  }
}

template <typename V>
typename LruCache<V>::Item** LruCache<V>::BucketHead(uint64_t key) {
  return &buckets_[CacheKeyHash(key) % buckets_.size()];
}

template <typename V>
typename LruCache<V>::Item* LruCache<V>::FindLocked(uint64_t key) {
  for (Item* item = *BucketHead(key); item; item = item->next_in_bucket) {
    if (item->key == key) return item;
  }
  return nullptr;
}

// The item must be cached: the walk along its chain stops only on finding it. size_ drops at once,
// while allocated_ drops only when the item is really freed.
template <typename V>
void LruCache<V>::Evict(Item* item) {
  --size_;
  (item->newer ? item->newer->older : newest_) = item->older;
  (item->older ? item->older->newer : oldest_) = item->newer;
  Item** link = BucketHead(item->key);
  while (*link != item) link = &(*link)->next_in_bucket;
  *link = item->next_in_bucket;
  if (item->pins > 0) {
    item->newer = item->older = nullptr;
    // The item has already left its chain, so next_in_bucket is free to link the evicted list.
    item->next_in_bucket = evicted_;
    evicted_ = item;
  } else {
    --allocated_;
    delete item;
  }
}

template <typename V>
void LruCache<V>::EvictOldestWhileAbove(int size) {
  while (oldest_ && size_ > size) Evict(oldest_);
}

template <typename V>
std::vector<typename LruCache<V>::Item*> LruCache<V>::RebuildBuckets(
    std::vector<Item*> buckets) {
  // Swapped in first because BucketHead indexes buckets_. The walk follows the insertion list, so
  // the old chain links can be overwritten, and evicted items, which use the same field for their
  // own list, are not touched.
  buckets_.swap(buckets);
  for (Item* item = newest_; item; item = item->older) {
    Item** head = BucketHead(item->key);
    item->next_in_bucket = *head;
    *head = item;
  }
  return buckets;
}

template <typename V>
void LruCache<V>::Insert(uint64_t key, std::unique_ptr<V> value) {
  if (Capacity() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again under the lock: a concurrent Resize(0) must not be
  // followed by an insertion.
  const int capacity = Capacity();
  if (capacity == 0) return;
  // Removing the old item first keeps keys unique and frees its place: replacing a key in a full
  // cache of 3 leaves 2 items, so no other item is evicted.
  if (Item* old = FindLocked(key)) Evict(old);
  // Leaves room for one more: at capacity 3 with 3 items, one goes and the new one brings the size
  // back to 3.
  EvictOldestWhileAbove(std::max(capacity - 1, 0));
  Item* item = new Item{key, std::move(value)};
  ++size_;
  ++allocated_;
  Item** head = BucketHead(key);
  item->next_in_bucket = *head;
  *head = item;
  item->older = newest_;
  (newest_ ? newest_->newer : oldest_) = item;
  newest_ = item;
}

// Lookup and pin happen under one lock, so no eviction can free the item between them.
template <typename V>
V* LruCache<V>::FindAndPin(uint64_t key) {
  if (Capacity() == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  Item* item = FindLocked(key);
  if (!item) return nullptr;
  ++item->pins;
  return item->value.get();
}

// Key and value are both compared because one key can belong to a cached item and to older evicted
// ones that are still pinned. Matching the key alone could release the wrong pin.
template <typename V>
void LruCache<V>::Unpin(uint64_t key, V* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Item** link = &evicted_; *link; link = &(*link)->next_in_bucket) {
    Item* item = *link;
    if (item->key != key || item->value.get() != value) continue;
    if (--item->pins == 0) {
      *link = item->next_in_bucket;
      // size_ stays as it is, since Evict already took this item off it.
      --allocated_;
      delete item;
    }
    return;
  }
  for (Item* item = *BucketHead(key); item; item = item->next_in_bucket) {
    if (item->key == key && item->value.get() == value) {
      // A cached item with no pins left stays in the cache; Evict frees it later.
      --item->pins;
      return;
    }
  }
}

template <typename V>
bool LruCache<V>::Contains(uint64_t key) {
  if (Capacity() == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocked(key) != nullptr;
}

template <typename V>
void LruCache<V>::Resize(int capacity) {
  capacity = std::max(capacity, 0);
  std::vector<Item*> old_buckets;
  bool shrunk = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity == Capacity()) return;
    // A fresh array rather than resizing the old one: a vector never gives
    // back capacity, so a cache shrunk from 100 million entries would keep
    // its gigabyte of buckets. Allocated before anything changes, so that a
    // failed allocation leaves the cache as it was.
    std::vector<Item*> buckets(CacheBucketCount(capacity), nullptr);
    // Must be worked out before the new capacity is stored.
    shrunk = capacity < Capacity();
    EvictOldestWhileAbove(capacity);
    capacity_.store(capacity, std::memory_order_relaxed);
    old_buckets = RebuildBuckets(std::move(buckets));
  }
  if (!shrunk) return;
  // The old array is freed before the trim so that its pages can be returned too, and both happen
  // outside the lock so that other threads need not wait for them.
  old_buckets = std::vector<Item*>();
  ReturnFreedMemoryToSystem();
}

template <typename V>
void LruCache<V>::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  EvictOldestWhileAbove(0);
}

template <typename V>
int LruCache<V>::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

template <typename V>
int LruCache<V>::Allocated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocated_;
}

template <typename V>
size_t LruCache<V>::BucketCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.size();
}

template <typename V>
size_t LruCache<V>::BucketCapacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.capacity();
}

template class LruCache<CachedNNRequest>;

// ---------------------------------------------------------------------------
// CachedNNRequest

size_t CachedNNRequest::PriorsOffset(int count) {
  // Rounds the end of the moves up to the alignment of float. With an 8-byte header, 3 moves end
  // at byte 14 and the priors start at 16; 4 moves end at 16 and need no padding.
  const size_t moves_end = sizeof(CachedNNRequest) + count * sizeof(uint16_t);
  return (moves_end + alignof(float) - 1) / alignof(float) * alignof(float);
}

uint16_t* CachedNNRequest::Moves() const {
  auto* base =
      reinterpret_cast<unsigned char*>(const_cast<CachedNNRequest*>(this));
  return reinterpret_cast<uint16_t*>(base + sizeof(CachedNNRequest));
}

float* CachedNNRequest::Priors() const {
  auto* base =
      reinterpret_cast<unsigned char*>(const_cast<CachedNNRequest*>(this));
  return reinterpret_cast<float*>(base + PriorsOffset(count_));
}

std::unique_ptr<CachedNNRequest> CachedNNRequest::Create(float q, int count) {
  // The upper bound is what fits in the 8-bit count_, and the size, the stored count and the
  // offset of the priors must all use this same clamped count.
  count = std::clamp(count, 0, kMaxPriors);
  const size_t bytes = PriorsOffset(count) + count * sizeof(float);
  void* memory = ::operator new(bytes);
  auto* request = new (memory) CachedNNRequest(q, count);
  for (int i = 0; i < count; ++i) request->Set(i, 0, 0.0f);
  return std::unique_ptr<CachedNNRequest>(request);
}

// A destroying delete has to run the destructor itself. It releases the block without a size,
// because sizeof(CachedNNRequest) would not match what Create allocated.
void CachedNNRequest::operator delete(CachedNNRequest* request,
                                      std::destroying_delete_t) {
  request->~CachedNNRequest();
  ::operator delete(request);
}

// With 3 pairs and the cursor at 2, the pairs are tried in the order 2, 0, 1. A failed lookup
// makes a full lap and leaves the cursor where it began; a hit leaves it just past the match.
float CachedNNRequest::FindPrior(int move_index, int* cursor) const {
  int pos = *cursor;
  for (int looked = 0; looked < count_; ++looked) {
    const int here = pos;
    pos = pos + 1 == count_ ? 0 : pos + 1;
    if (Moves()[here] == move_index) {
      *cursor = pos;
      return Priors()[here];
    }
  }
  *cursor = pos;
  return 0.0f;
}

// ---------------------------------------------------------------------------
// CachedComputation

CachedComputation::CachedComputation(std::unique_ptr<NetworkComputation> parent,
                                     NNCache* cache, std::string backend_name)
    : parent_(std::move(parent)),
      cache_(cache),
      backend_name_(std::move(backend_name)) {}

CachedComputation::~CachedComputation() = default;

bool CachedComputation::AddCachedInput(uint64_t key) {
  CachedNNRequest* value = cache_->FindAndPin(key);
  if (!value) return false;
  BatchEntry entry;
  entry.key = key;
  entry.pin = NNCachePin(cache_, key, value);
  entries_.push_back(std::move(entry));
  return true;
}

void CachedComputation::PushInput(uint64_t key, PlaneList&& planes,
                                  std::vector<uint16_t> move_indices) {
  if (AddCachedInput(key)) return;
  BatchEntry entry;
  entry.key = key;
  // Read before the push below, so it is the index this input is about to get. A key pushed twice
  // before RunBatch misses twice, and the later result replaces the earlier one in the cache.
  entry.index_in_parent = parent_->InputCount();
  entry.move_indices = std::move(move_indices);
  entries_.push_back(std::move(entry));
  parent_->PushInput(std::move(planes));
}

// Only a hit can be taken back, because a miss has already been handed to the parent.
void CachedComputation::RemoveLastHit() {
  if (entries_.empty() || entries_.back().index_in_parent >= 0) {
    throw Exception("RemoveLastHit needs a cache hit as the last entry");
  }
  entries_.pop_back();
}

int CachedComputation::CacheMisses() const { return parent_->InputCount(); }

int CachedComputation::BatchSize() const {
  return static_cast<int>(entries_.size());
}

// Results are inserted entry by entry, so an exception for one entry leaves those before it in the
// cache.
void CachedComputation::RunBatch() {
  if (parent_->InputCount() == 0) return;
  parent_->RunBatch();
  for (const BatchEntry& entry : entries_) {
    if (entry.index_in_parent < 0) continue;
    const int index = entry.index_in_parent;
    const float value = parent_->ValueOf(index);
    if (!std::isfinite(value)) NotFinite("value", value);
    auto request = CachedNNRequest::Create(value, entry.move_indices.size());
    // Bounded by the request's count, not the size of move_indices, since Create may have clamped
    // it.
    for (int i = 0; i < request->count(); ++i) {
      const uint16_t move = entry.move_indices[i];
      const float prior = parent_->PriorOf(index, move);
      if (!std::isfinite(prior)) NotFinite("prior", prior);
      request->Set(i, move, prior);
    }
    cache_->Insert(entry.key, std::move(request));
  }
}

void CachedComputation::NotFinite(const char* what, float number) const {
  // NaN is tested first because it compares false with everything and would otherwise be reported
  // as -infinity.
  const std::string text =
      std::isnan(number) ? "NaN" : (number > 0 ? "+infinity" : "-infinity");
  const std::string backend =
      backend_name_.empty() ? "The backend" : "Backend " + backend_name_;
  throw Exception(backend + " returned a " + what + " that is not finite (" +
                  text + "); the search cannot go on with it.");
}

float CachedComputation::Value(int i) const {
  const BatchEntry& entry = entries_.at(i);
  if (entry.index_in_parent < 0) return entry.pin.value()->q();
  return parent_->ValueOf(entry.index_in_parent);
}

// A miss asks the parent for whatever move is given, whereas a hit knows only the moves stored
// with it. The cursor advances even though the method is const.
float CachedComputation::Prior(int i, int move_index) const {
  const BatchEntry& entry = entries_.at(i);
  if (entry.index_in_parent < 0) {
    return entry.pin.value()->FindPrior(move_index, &entry.cursor);
  }
  return parent_->PriorOf(entry.index_in_parent, move_index);
}

}  // namespace torvex
