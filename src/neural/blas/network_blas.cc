#include "neural/blas/network_blas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "chess/bitboard.h"
#include "neural/blas/bf16_product.h"
#include "neural/blas/kernels.h"
#include "neural/blas/openblas.h"
#include "neural/blas/packed_product.h"
#include "neural/blas/winograd.h"
#include "neural/factory.h"
#include "neural/loader.h"
#include "proto/net.pb.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex::blas_backend {

namespace {

constexpr int kSquares = 64;
constexpr int kMaxThreads = 1024;
constexpr int kMaxBatch = 1 << 16;
// Results are written straight into the computation's output arrays.
constexpr int kPolicyResult = -2;
constexpr int kValueResult = -3;
// Positions that one pass of a task takes through the network at most: the
// Winograd products then have 4 × 32 rows to reuse each weight over, which
// measured best for 64 to 256 filters (the weights of every layer stream
// through the cache once per pass).
constexpr int kMaxRunPositions = 32;
// Batches of up to this many positions run as one task whose layers are cut
// across the idle threads (see kMinDirectPieceWork); two tasks of 2
// positions, uncut, ran at 0.4-0.7x of that at batch 4 on 8 and 15 threads.
constexpr int kSingleTaskPositions = 4;
// Towers of at least this many filters run every batch of up to
// kCutMaxPositions as one task with its layers cut. Each task of a pass
// reads all the weights, and at 128 filters a tower's Winograd weights
// (47 MB for 10 blocks) outgrow the 32 MB L3 cache, so that several small
// tasks stream them from memory several times over: one cut task ran 2x
// (10 × 128) and 2-2.5x (20 × 256) faster at batch 8 and 1.2-1.8x at batch
// 16, on 8 and 15 threads of the idle machine. At batch 24 and 32 on 8
// threads 10 × 128 ran 0.8-0.9x cut (its Winograd buffers of 32 positions
// then take 19 MB), so larger batches keep their tasks. The 6 × 64 tower
// (7 MB of weights) stays in the cache and ran 0.65x cut at batch 16.
constexpr int kCutMinFilters = 128;
constexpr int kCutMaxPositions = 16;
// Larger batches are shared among tasks of at least this many positions.
// Each task reads every weight once per pass, so smaller tasks trade
// arithmetic for memory traffic; but tasks of 2 rather than 4 keep twice the
// threads busy, and on the idle 15-core machine they ran 1.15-1.4x faster at
// batch 8, 16 and (on 15 threads) 32, on the 6 × 64, 10 × 128 and 20 × 256
// towers alike (medians of 2-3 interleaved runs).
constexpr int kMinRunPositions = 2;
// A convolution of one position with at least this many channels runs as
// direct convolution (measured: +33% at 128 filters, +6% at 256, slower at
// 64 filters or 2 positions).
constexpr int kDirectMinChannels = 128;
constexpr int kDirectMaxPositions = 1;
// Panels of one AVX-512 register tile: a split layer cuts each Winograd
// product's columns in groups of this many panels, so that every task keeps
// full-width tiles (there are 36 products to share already).
constexpr int kSplitPanels = 4;
// Rows of one register tile: a split cuts rows at multiples of it.
constexpr int kSplitRows = 6;
// A pass of a single task cuts its layers into pieces for the idle threads,
// one barrier per parallel step: as many pieces as threads, but none with
// fewer than this many multiply-adds of a tower convolution, so that a piece
// outweighs its barrier (about 5 microseconds for 15 threads, see
// TaskPool). Direct convolution has one step per layer, Winograd three.
// Measured at batch 1 and 2 on 8 and 15 threads of the idle machine: cutting
// the 6 × 64 tower (0.6M per Winograd convolution at batch 1) into 2 to 5
// pieces ran at 0.4-0.5x; 10 × 128 at batch 1 (9.4M, direct) gained 1.5-2x
// over the 2 pieces of a 4M limit, 20 × 256 1.2x. Passes of several tasks
// are not cut.
constexpr double kMinDirectPieceWork = 4e5;
constexpr double kMinWinogradPieceWork = 2e6;

int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// Grows `values` to hold at least `count` floats and returns its data. It
// never shrinks, so a workspace stops allocating once it has seen its largest
// batch.
float* Reserve(FloatVector* values, size_t count) {
  if (values->size() < count) values->resize(count);
  return values->data();
}

// Checks an option value against [1, max].
int CheckedOption(const char* key, int value, int max) {
  if (value < 1 || value > max) {
    throw Exception(std::string("BLAS backend option ") + key +
                    " must be between 1 and " + std::to_string(max) + ", not " +
                    std::to_string(value) + ".");
  }
  return value;
}

}  // namespace

// How one graph layer is evaluated: where it reads and writes, and its
// weights packed for the product kernels.
struct BlasNetwork::Step {
  const GraphLayer* layer = nullptr;
  int input_buffer = 0;
  int skip_buffer = -1;
  int output_buffer = 0;  // Or kPolicyResult / kValueResult.
  // 3 × 3 convolutions: U[ξ] (inputs × outputs), one per Winograd element.
  // 1 × 1 convolutions and fully connected layers: the transposed layer
  // (columns in square-major order for one that reads a convolution).
  // SE: w1 then w2, transposed.
  std::vector<PackedMatrix> products;
  // 3 × 3 convolutions: the weights for direct convolution
  // (ConvolvePackedBlock), which reads a quarter of Winograd's weight bytes.
  PackedMatrix direct;
};

// The memory of one run of positions through the network.
struct BlasNetwork::Scratch {
  std::vector<FloatVector> buffers;  // Activations, planned by PlanBuffers.
  std::vector<float*> buffer_data;   // buffers[b].data() during a run.
  FloatVector transformed;           // Winograd V.
  FloatVector products;              // Winograd M.
  FloatVector se_pooled, se_hidden, se_gates;
};

struct BlasNetwork::Workspace {
  std::vector<uint64_t> masks;  // [sample][plane]
  FloatVector plane_values;     // [sample][plane]
  FloatVector policy;           // [sample][move index]
  FloatVector values;           // [sample]
  std::vector<Scratch> runs;    // One per task of a pass.
};

BlasOptions ReadBlasOptions(const OptionsDict& options) {
  BlasOptions result;
  result.max_batch = CheckedOption(
      "max_batch", options.ValueOr<int>("max_batch", 256), kMaxBatch);
  // Any own "threads" counts, so that one of the wrong kind is reported.
  if (options.HasOwnKey("threads")) {
    result.threads =
        CheckedOption("threads", options.Value<int>("threads"), kMaxThreads);
  } else {
    const int cores =
        std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const int searchers =
        options.parent() ? options.parent()->ValueOr<int>("threads", 0) : 0;
    if (searchers > 0) {
      // A wrapper's workers each drive a share of the cores.
      result.threads = std::clamp(cores / searchers, 1, kMaxThreads);
    } else {
      // Called straight from the search: every search thread works on the
      // loops it starts, so with the engine's default two of them a pool of
      // cores - 1 threads (cores - 2 workers) fills the cores without
      // oversubscribing them. A pool of every core made the workers and the
      // callers contend: on 15 cores `torvex benchmark` searched about
      // 120,000 nodes/s with 15 threads, 150,000 with 14, 145,000 with 13;
      // with one search thread 14 cost nothing against 15.
      result.threads = std::clamp(cores - 1, 1, kMaxThreads);
    }
  }
  const std::string precision =
      options.ValueOr<std::string>("precision", "auto");
  if (precision == "auto") {
    // bf16 plays better at equal time where it runs (the products are
    // faster and their rounding costs less than the nodes they buy), so it
    // is the default there; the kernels the network will choose decide,
    // as TORVEX_BLAS_KERNELS may force a family without bf16 products.
    result.precision =
        Bf16Supported() && SelectKernelIsa() == KernelIsa::kAvx512
            ? Precision::kBf16
            : Precision::kFp32;
  } else if (precision == "bf16") {
    result.precision = Precision::kBf16;
  } else if (precision != "fp32") {
    throw Exception(
        "Backend blas: option precision must be auto, fp32 or bf16, not " +
        precision + ".");
  }
  return result;
}

BlasNetwork::BlasNetwork(const pbtorvex::Weights& weights,
                         const BlasOptions& options)
    : graph_(BuildNetworkGraph(DecodedWeights(weights))),
      max_batch_(options.max_batch),
      isa_(options.kernels ? *options.kernels : SelectKernelIsa()),
      precision_(options.precision),
      pool_(options.threads) {
  if (!KernelIsaSupported(isa_)) {
    throw Exception(
        std::string("BLAS backend: this processor cannot run the ") +
        KernelIsaName(isa_) + " kernels.");
  }
  if (precision_ == Precision::kBf16 && !Bf16Supported()) {
    throw Exception(
        "Backend blas: precision=bf16 needs a processor with AVX-512 BF16 "
        "instructions, which this one lacks; use precision=fp32.");
  }
  if (precision_ == Precision::kBf16 && isa_ != KernelIsa::kAvx512) {
    throw Exception(std::string("Backend blas: precision=bf16 runs only with "
                                "the avx512 kernels, not ") +
                    KernelIsaName(isa_) + " (see TORVEX_BLAS_KERNELS).");
  }
  // The generic kernels call OpenBLAS from our own threads, one call per
  // thread.
  if (isa_ == KernelIsa::kGeneric) OpenBlas().set_num_threads(1);
  steps_.resize(graph_.layers.size());
  for (size_t i = 0; i < graph_.layers.size(); ++i) {
    GraphLayer& layer = graph_.layers[i];
    Step& step = steps_[i];
    step.layer = &layer;
    const int inputs = layer.input_channels;
    const int outputs = layer.output_channels;
    const bool reads_boards =
        layer.input != kNetworkInput &&
        graph_.layers[layer.input].kind == LayerKind::kConvolution;
    if (layer.kind == LayerKind::kConvolution && layer.kernel_size == 3) {
      const std::vector<float> u =
          WinogradFilterTransform(layer.weights, outputs, inputs);
      const size_t pairs = static_cast<size_t>(inputs) * outputs;
      for (int e = 0; e < kWinogradElements; ++e) {
        step.products.push_back(
            PackMatrix(u.data() + e * pairs, inputs, outputs, outputs, 1));
      }
      if (DirectMaxPositions(inputs, outputs) > 0) {
        const std::vector<float> direct =
            DirectFilterMatrix(layer.weights, outputs, inputs);
        step.direct =
            PackMatrix(direct.data(), 9 * inputs, outputs, outputs, 1);
      }
    } else if (layer.kind == LayerKind::kFullyConnected && reads_boards) {
      const std::vector<float> columns = SquareMajorColumns(
          layer.weights, outputs, graph_.layers[layer.input].output_channels);
      step.products.push_back(
          PackMatrix(columns.data(), inputs, outputs, 1, inputs));
    } else if (layer.kind == LayerKind::kSqueezeExcitation) {
      const int hidden = layer.se_channels;
      step.products.push_back(
          PackMatrix(layer.weights.data(), inputs, hidden, 1, inputs));
      step.products.push_back(
          PackMatrix(layer.se_weights2.data(), hidden, 2 * inputs, 1, hidden));
      layer.se_weights2.clear();
      layer.se_weights2.shrink_to_fit();
    } else if (layer.kind != LayerKind::kSoftmax) {
      step.products.push_back(
          PackMatrix(layer.weights.data(), inputs, outputs, 1, inputs));
    }
    layer.weights.clear();
    layer.weights.shrink_to_fit();
  }
  if (precision_ == Precision::kBf16) {
    const std::vector<bool> bf16 = Bf16ProductLayers(graph_);
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (!bf16[i]) continue;
      // Direct convolution reads its inputs in place and stays fp32.
      for (PackedMatrix& product : steps_[i].products) ConvertToBf16(&product);
    }
  }
  PlanBuffers();
}

BlasNetwork::~BlasNetwork() = default;

// Gives every layer an activation buffer: a buffer is reused once its last
// reader has run, and a layer whose skip input is read for the last time
// writes over it (the epilogues read each skip value before writing it).
void BlasNetwork::PlanBuffers() {
  const int count = static_cast<int>(graph_.layers.size());
  constexpr int kInputSource = -1;
  auto index_of = [](int source) { return source + 1; };  // Input first.
  std::vector<int> last_use(count + 1, -1);
  for (int i = 0; i < count; ++i) {
    const GraphLayer& layer = graph_.layers[i];
    last_use[index_of(layer.input)] = i;
    if (layer.has_skip()) last_use[index_of(layer.skip_input)] = i;
  }
  std::vector<int> buffer_of(count + 1, -1);
  std::vector<int> free_buffers;
  buffer_of[index_of(kInputSource)] = 0;
  buffer_count_ = 1;
  values_per_position_ = static_cast<size_t>(kInputPlanes) * kSquares;
  for (int i = 0; i < count; ++i) {
    const GraphLayer& layer = graph_.layers[i];
    Step& step = steps_[i];
    step.input_buffer = buffer_of[index_of(layer.input)];
    step.skip_buffer =
        layer.has_skip() ? buffer_of[index_of(layer.skip_input)] : -1;
    const bool boards = layer.kind == LayerKind::kConvolution ||
                        layer.kind == LayerKind::kSqueezeExcitation;
    values_per_position_ = std::max(
        values_per_position_,
        static_cast<size_t>(layer.output_channels) * (boards ? kSquares : 1));
    if (i == graph_.policy_output) {
      step.output_buffer = kPolicyResult;
    } else if (i == graph_.value_output) {
      step.output_buffer = kValueResult;
    } else if (layer.has_skip() && layer.skip_input != layer.input &&
               last_use[index_of(layer.skip_input)] == i) {
      step.output_buffer = step.skip_buffer;
    } else if (!free_buffers.empty()) {
      step.output_buffer = free_buffers.back();
      free_buffers.pop_back();
    } else {
      step.output_buffer = buffer_count_++;
    }
    buffer_of[index_of(i)] = step.output_buffer;
    for (int source :
         {layer.input, layer.has_skip() ? layer.skip_input : layer.input}) {
      const int buffer = buffer_of[index_of(source)];
      if (last_use[index_of(source)] == i && buffer != step.output_buffer &&
          std::find(free_buffers.begin(), free_buffers.end(), buffer) ==
              free_buffers.end()) {
        free_buffers.push_back(buffer);
      }
    }
  }
}

std::unique_ptr<BlasNetwork::Workspace> BlasNetwork::AcquireWorkspace() {
  std::unique_ptr<Workspace> workspace;
  {
    std::lock_guard<std::mutex> lock(workspace_mutex_);
    if (!free_workspaces_.empty()) {
      workspace = std::move(free_workspaces_.back());
      free_workspaces_.pop_back();
    }
  }
  if (!workspace) workspace = std::make_unique<Workspace>();
  workspace->masks.clear();
  workspace->plane_values.clear();
  return workspace;
}

void BlasNetwork::ReleaseWorkspace(std::unique_ptr<Workspace> workspace) {
  std::lock_guard<std::mutex> lock(workspace_mutex_);
  free_workspaces_.push_back(std::move(workspace));
}

int BlasNetwork::DirectMaxPositions(int inputs, int outputs) {
  return std::min(inputs, outputs) >= kDirectMinChannels &&
                 inputs <= kMaxDirectChannels
             ? kDirectMaxPositions
             : 0;
}

int BlasNetwork::LayerPieces(int runs, int positions) const {
  const int threads = pool_.threads();
  // The bf16 kernel takes whole products, so bf16 layers are not cut.
  if (runs > 1 || threads == 1 || precision_ == Precision::kBf16) return 1;
  const double filters = graph_.filters;
  const bool direct =
      positions <= DirectMaxPositions(graph_.filters, graph_.filters);
  const double work = direct ? 64.0 * 9 * filters * filters * positions
                             : 36.0 * 4 * filters * filters * positions;
  return std::clamp(
      static_cast<int>(work / (direct ? kMinDirectPieceWork
                                      : kMinWinogradPieceWork)),
      1, threads);
}

void BlasNetwork::Run(Workspace* ws, int count) {
  ws->policy.resize(static_cast<size_t>(count) * kNumMoveIndices);
  ws->values.resize(count);
  for (int offset = 0; offset < count; offset += max_batch_) {
    const int positions = std::min(max_batch_, count - offset);
    // One task per thread, of about kMinRunPositions positions or more
    // each, and a single task for the smallest batches, and on wide towers
    // for batches of up to kCutMaxPositions (but bf16 layers are not cut).
    const bool cut_wide = graph_.filters >= kCutMinFilters &&
                          precision_ != Precision::kBf16;
    const int single = cut_wide ? kCutMaxPositions : kSingleTaskPositions;
    const int tasks = positions <= single
                          ? 1
                          : std::clamp(CeilDiv(positions, kMinRunPositions), 1,
                                       pool_.threads());
    if (ws->runs.size() < static_cast<size_t>(tasks)) ws->runs.resize(tasks);
    // Threads left over by a single task cut its layers instead.
    const Split split{&pool_, LayerPieces(tasks, CeilDiv(positions, tasks))};
    // Shares that differ by at most one position; none is empty since
    // tasks <= positions.
    pool_.ParallelFor(tasks, [&](int task) {
      const int begin = offset + positions * task / tasks;
      const int end = offset + positions * (task + 1) / tasks;
      Forward(ws, &ws->runs[task], begin, end - begin, split);
    });
  }
}

void BlasNetwork::Forward(Workspace* ws, Scratch* scratch, int first, int count,
                          const Split& split) {
  if (scratch->buffers.size() < static_cast<size_t>(buffer_count_)) {
    scratch->buffers.resize(buffer_count_);
    scratch->buffer_data.resize(buffer_count_);
  }
  // Passes of equal size: a short last pass would read every weight for
  // only a few positions.
  const int most = CeilDiv(count, CeilDiv(count, kMaxRunPositions));
  for (int begin = first; begin < first + count; begin += most) {
    const int positions = std::min(most, first + count - begin);
    float** data = scratch->buffer_data.data();
    for (int b = 0; b < buffer_count_; ++b) {
      data[b] = Reserve(&scratch->buffers[b], positions * values_per_position_);
    }
    const size_t plane = static_cast<size_t>(begin) * kInputPlanes;
    ExpandPlanes(isa_, ws->masks.data() + plane,
                 ws->plane_values.data() + plane, positions, kInputPlanes,
                 data[0]);
    for (const Step& step : steps_) {
      const GraphLayer& layer = *step.layer;
      const float* input = data[step.input_buffer];
      const float* skip =
          step.skip_buffer >= 0 ? data[step.skip_buffer] : nullptr;
      float* output =
          step.output_buffer == kPolicyResult
              ? ws->policy.data() + static_cast<size_t>(begin) * kNumMoveIndices
          : step.output_buffer == kValueResult ? ws->values.data() + begin
                                               : data[step.output_buffer];
      switch (layer.kind) {
        case LayerKind::kConvolution:
          if (layer.kernel_size == 3) {
            Convolution3x3(step, input, skip, output, positions, scratch,
                           split);
          } else {
            Convolution1x1(step, input, skip, output, positions, split);
          }
          break;
        case LayerKind::kSqueezeExcitation:
          SqueezeExcitation(step, input, skip, output, positions, scratch,
                            split);
          break;
        case LayerKind::kFullyConnected:
          FullyConnected(step, input, output, positions, split);
          break;
        case LayerKind::kSoftmax:
          Softmax(isa_, input, positions, layer.input_channels, output);
          break;
      }
    }
  }
}

// At most `pieces` threads take part: a loop of more indices is cut into
// that many runs of consecutive indices.
template <typename F>
void BlasNetwork::Split::For(int count, F&& task) const {
  if (pieces <= 1 || count <= 1) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  const int parts = std::min(pieces, count);
  pool->ParallelFor(
      parts,
      [&](int part) {
        for (int i = count * part / parts; i < count * (part + 1) / parts;
             ++i) {
          task(i);
        }
      },
      /*more_follow=*/true);
}

// Cuts the product into at most `pieces` blocks of whole panels and whole
// register-tile rows: of the shapes whose largest block is smallest (the
// block every other thread waits for), the one with the most column parts,
// since each column part reads only its share of the weights, which is what
// limits a product of few rows. A block may be narrower than a register
// tile (the kernels take 1 to 4 panels).
template <typename F>
void BlasNetwork::Split::Product(int rows, int columns, F&& block) const {
  const int panels = PanelCount(columns);
  const int row_tiles = CeilDiv(rows, kSplitRows);
  int column_parts = 1, row_parts = 1;
  int best = panels * row_tiles;  // Tiles of the largest block.
  for (int c = std::clamp(pieces, 1, panels); c >= 1; --c) {
    const int r = std::clamp(pieces / c, 1, row_tiles);
    const int largest = CeilDiv(panels, c) * CeilDiv(row_tiles, r);
    if (largest < best) best = largest, column_parts = c, row_parts = r;
  }
  For(column_parts * row_parts, [&](int task) {
    const int c = task % column_parts, r = task / column_parts;
    ProductBlock part;
    part.panel_begin = panels * c / column_parts;
    part.panel_end = panels * (c + 1) / column_parts;
    part.row_begin = row_tiles * r / row_parts * kSplitRows;
    part.row_end = std::min(rows, row_tiles * (r + 1) / row_parts * kSplitRows);
    block(part);
  });
}

// Runs task(begin, end) over about `pieces` ranges of [0, count).
template <typename F>
void BlasNetwork::Split::Ranges(int count, F&& task) const {
  const int parts = std::clamp(pieces, 1, std::max(count, 1));
  For(parts, [&](int part) {
    task(count * part / parts, count * (part + 1) / parts);
  });
}

void BlasNetwork::Convolution3x3(const Step& step, const float* input,
                                 const float* skip, float* output,
                                 int positions, Scratch* scratch,
                                 const Split& split) const {
  const GraphLayer& layer = *step.layer;
  const int inputs = layer.input_channels;
  const int outputs = layer.output_channels;
  ProductEpilogue epilogue;
  epilogue.bias = layer.use_bias ? layer.biases.data() : nullptr;
  epilogue.skip = skip;
  epilogue.relu = layer.use_relu;
  if (positions <= DirectMaxPositions(inputs, outputs)) {
    // Few positions: the products are too short to be limited by arithmetic,
    // and direct convolution reads four times fewer weight bytes. Each
    // output value reads its skip before writing over it, so the skip may be
    // the output buffer.
    split.Product(positions * kSquares, outputs, [&](const ProductBlock& b) {
      ConvolvePackedBlock(isa_, input, inputs, step.direct, b, epilogue,
                          output);
    });
    return;
  }
  const int tiles = positions * kTilesPerBoard;
  const size_t input_stride = WinogradElementStride(positions, inputs);
  const size_t output_stride = WinogradElementStride(positions, outputs);
  float* transformed =
      Reserve(&scratch->transformed, kWinogradElements * input_stride);
  float* products =
      Reserve(&scratch->products, kWinogradElements * output_stride);
  // bf16 products read V rounded by the transform itself (pairs of
  // channels, so an even count), which saves a pass over V. Layers with
  // bf16 weights are never split (LayerPieces).
  if (step.products[0].is_bf16() && inputs % 2 == 0) {
    uint16_t* halves = reinterpret_cast<uint16_t*>(transformed);
    WinogradInputTransformBf16(input, positions, inputs, 0, positions, halves);
    for (int e = 0; e < kWinogradElements; ++e) {
      MultiplyBf16Rows(halves + e * input_stride, tiles, inputs,
                       step.products[e], nullptr, false,
                       products + e * output_stride, outputs);
    }
    WinogradOutputTransform(isa_, products, positions, outputs, 0, positions,
                            epilogue.bias, skip, layer.use_relu, output);
    return;
  }
  split.Ranges(positions, [&](int begin, int end) {
    WinogradInputTransform(isa_, input, positions, inputs, begin, end,
                           transformed);
  });
  // The 36 products, each cut by columns when the layer is split: 36 alone
  // would leave threads idle in the last round.
  const int panels = PanelCount(outputs);
  const int column_parts = split.pieces > 1 ? CeilDiv(panels, kSplitPanels) : 1;
  split.For(kWinogradElements * column_parts, [&](int task) {
    const int e = task / column_parts, c = task % column_parts;
    const ProductBlock block{
        0, tiles, c * kSplitPanels,
        column_parts == 1 ? panels : std::min(panels, (c + 1) * kSplitPanels)};
    MultiplyPackedBlock(isa_, transformed + e * input_stride, inputs,
                        step.products[e], block, {},
                        products + e * output_stride, outputs);
  });
  split.Ranges(positions, [&](int begin, int end) {
    WinogradOutputTransform(isa_, products, positions, outputs, begin, end,
                            epilogue.bias, skip, layer.use_relu, output);
  });
}

void BlasNetwork::Convolution1x1(const Step& step, const float* input,
                                 const float* skip, float* output,
                                 int positions, const Split& split) const {
  // With channels innermost a 1 × 1 convolution of the whole batch is one
  // product: (squares × inputs) · (inputs × outputs).
  const GraphLayer& layer = *step.layer;
  ProductEpilogue epilogue;
  epilogue.bias = layer.use_bias ? layer.biases.data() : nullptr;
  epilogue.skip = skip;
  epilogue.relu = layer.use_relu;
  split.Product(positions * kSquares, layer.output_channels,
                [&](const ProductBlock& block) {
                  MultiplyPackedBlock(isa_, input, layer.input_channels,
                                      step.products[0], block, epilogue, output,
                                      layer.output_channels);
                });
}

void BlasNetwork::FullyConnected(const Step& step, const float* input,
                                 float* output, int positions,
                                 const Split& split) const {
  const GraphLayer& layer = *step.layer;
  ProductEpilogue epilogue;
  epilogue.bias = layer.use_bias ? layer.biases.data() : nullptr;
  epilogue.relu = layer.use_relu;
  split.Product(positions, layer.output_channels, [&](const ProductBlock& b) {
    MultiplyPackedBlock(isa_, input, layer.input_channels, step.products[0], b,
                        epilogue, output, layer.output_channels);
  });
  if (layer.use_tanh) {
    AddBiasActivation(output, positions, layer.output_channels, nullptr, false,
                      true);
  }
}

// Every step of squeeze-excitation reads only its own position, so a split
// layer cuts the positions and needs no barrier between the steps.
void BlasNetwork::SqueezeExcitation(const Step& step, const float* input,
                                    const float* skip, float* output,
                                    int positions, Scratch* scratch,
                                    const Split& split) const {
  const GraphLayer& layer = *step.layer;
  const int channels = layer.input_channels;
  const int hidden = layer.se_channels;
  float* pooled =
      Reserve(&scratch->se_pooled, static_cast<size_t>(positions) * channels);
  float* hiddens =
      Reserve(&scratch->se_hidden, static_cast<size_t>(positions) * hidden);
  float* gates = Reserve(&scratch->se_gates,
                         static_cast<size_t>(positions) * 2 * channels);
  split.Ranges(positions, [&](int begin, int end) {
    const int count = end - begin;
    const size_t board = static_cast<size_t>(begin) * kSquares * channels;
    float* pool = pooled + static_cast<size_t>(begin) * channels;
    float* hide = hiddens + static_cast<size_t>(begin) * hidden;
    float* gate = gates + static_cast<size_t>(begin) * 2 * channels;
    GlobalAveragePool(isa_, input + board, count, channels,
                      layer.previous_biases.data(), pool);
    MultiplyPacked(isa_, pool, count, channels, step.products[0],
                   layer.biases.data(), true, hide, hidden);
    MultiplyPacked(isa_, hide, count, hidden, step.products[1],
                   layer.se_biases2.data(), false, gate, 2 * channels);
    SqueezeExcitationScale(isa_, input + board, skip + board, gate,
                           layer.previous_biases.data(), count, channels,
                           output + board);
  });
}

namespace {

class BlasComputation : public NetworkComputation {
 public:
  explicit BlasComputation(BlasNetwork* network)
      : network_(network), workspace_(network->AcquireWorkspace()) {}
  ~BlasComputation() override {
    network_->ReleaseWorkspace(std::move(workspace_));
  }

  void PushInput(PlaneList&& input) override {
    if (input.size() != static_cast<size_t>(kInputPlanes)) {
      throw Exception("BLAS backend: an input has " +
                      std::to_string(input.size()) + " planes, expected " +
                      std::to_string(kInputPlanes) + ".");
    }
    for (const InputPlane& plane : input) {
      workspace_->masks.push_back(plane.mask);
      workspace_->plane_values.push_back(plane.value);
    }
    ++count_;
  }

  void RunBatch() override {
    network_->Run(workspace_.get(), count_);
    ran_ = true;
  }

  int InputCount() const override { return count_; }

  float ValueOf(int sample) const override {
    CheckSample(sample);
    return workspace_->values[sample];
  }

  float PriorOf(int sample, int move_index) const override {
    CheckSample(sample);
    if (move_index < 0 || move_index >= kNumMoveIndices) {
      throw Exception("BLAS backend: move index " + std::to_string(move_index) +
                      " is out of range.");
    }
    return workspace_
        ->policy[static_cast<size_t>(sample) * kNumMoveIndices + move_index];
  }

 private:
  void CheckSample(int sample) const {
    if (!ran_ || sample < 0 || sample >= count_) {
      throw Exception("BLAS backend: sample " + std::to_string(sample) +
                      " has no result.");
    }
  }

  BlasNetwork* network_;
  std::unique_ptr<BlasNetwork::Workspace> workspace_;
  int count_ = 0;
  bool ran_ = false;
};

std::unique_ptr<Network> MakeBlasNetwork(const pbtorvex::Net& net,
                                         const OptionsDict& options) {
  const int structure = net.format().network_format().network();
  if (structure != pbtorvex::NetworkFormat::NETWORK_CLASSICAL &&
      structure != pbtorvex::NetworkFormat::NETWORK_SE) {
    throw Exception("Network format " + std::to_string(structure) +
                    " is not supported by BLAS backend.");
  }
  const BlasOptions blas_options = ReadBlasOptions(options);
  auto network = std::make_unique<BlasNetwork>(net.weights(), blas_options);
  const NetworkGraph& graph = network->graph();
  TORVEX_LOG << "BLAS backend: " << graph.num_blocks << " blocks of "
             << graph.filters << " filters" << (graph.has_se ? " with SE" : "")
             << ", " << network->threads() << " threads, max batch "
             << network->max_batch();
  TORVEX_LOG << "BLAS backend: " << KernelIsaName(network->kernels())
             << " kernels, " << PrecisionName(network->precision())
             << " products";
  return network;
}

const BackendRegistration kBlasRegistration("blas", MakeBlasNetwork, 100);

}  // namespace

std::unique_ptr<NetworkComputation> BlasNetwork::CreateComputation() {
  return std::make_unique<BlasComputation>(this);
}

}  // namespace torvex::blas_backend
