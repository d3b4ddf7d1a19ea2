// The abstract network interface that every backend implements, and the
// input form in which the search hands positions to it.
//
// A position is handed over as kInputPlanes (mask, value) pairs; each
// backend expands them into 8x8 grids itself. Batching amortises the cost of
// a network call, so a computation takes many inputs before one RunBatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvex {

// Number of planes in one encoded position: 8 history slots of 13 planes,
// then 8 auxiliary planes.
constexpr int kInputPlanes = 112;

// One 8x8 input feature: `value` on every square of `mask`, 0 elsewhere.
// Bit i of the mask is square i (a1 = 0 ... h8 = 63) as seen by the side to
// move. A fresh plane is empty with value 1.0.
struct InputPlane {
  static constexpr uint64_t kAllSquares = ~uint64_t{0};

  InputPlane() = default;
  // Makes this a constant plane of `val` (every square set).
  void Fill(float val) {
    mask = kAllSquares;
    value = val;
  }
  bool operator==(const InputPlane&) const = default;

  uint64_t mask = 0;
  float value = 1.0f;
};

// Exactly kInputPlanes planes in encoder order (see encoder.h). Built by
// EncodePosition and moved (never copied) into a computation.
using PlaneList = std::vector<InputPlane>;

// One batch of evaluations. Calling order: PushInput zero or more times, then
// RunBatch once, then any number of ValueOf / PriorOf reads. One computation
// is used by one thread at a time.
class NetworkComputation {
 public:
  // Appends one sample; samples are numbered 0, 1, 2 ... in order of adding.
  virtual void PushInput(PlaneList&& input) = 0;
  // Evaluates every sample added so far; returns when all results are ready.
  virtual void RunBatch() = 0;
  // Number of samples added.
  virtual int InputCount() const = 0;
  // Expected result for the side to move of the sample, in [-1, 1].
  virtual float ValueOf(int sample) const = 0;
  // Raw policy entry of the move with network index `move_index` (0..1857,
  // in the side-to-move orientation). Entries need not sum to 1; the search
  // normalises over the legal moves itself.
  virtual float PriorOf(int sample, int move_index) const = 0;
  virtual ~NetworkComputation() = default;
};

// One loaded backend. Several search threads share a network: each makes its
// own computations, and CreateComputation and RunBatch may run concurrently
// on different computations.
class Network {
 public:
  // A new, empty computation bound to this network. It must be destroyed
  // before the network.
  virtual std::unique_ptr<NetworkComputation> CreateComputation() = 0;
  virtual ~Network() = default;

  // The name the backend was made under ("blas", "random", ...), for
  // messages about what it computed; empty for a network that was not made
  // by the backend registry.
  const std::string& backend_name() const { return backend_name_; }

 private:
  friend class BackendRegistry;  // Names every backend it makes.
  std::string backend_name_;
};

}  // namespace torvex
