#include "neural/blas/network_blas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "chess/bitboard.h"
#include "neural/blas/kernels.h"
#include "neural/blas/openblas.h"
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
// Output columns of a fully connected layer per task.
constexpr int kColumnsPerTask = 256;
// The fewest tiles (rows) one Winograd product is split into.
constexpr int kMinTilesPerTask = 64;
// Floating-point operations below which a task costs less than handing it
// to another thread (a wake-up takes some microseconds).
constexpr double kMinTaskWork = 400000;
// Rough operations per tile and channel of a Winograd transform.
constexpr double kTransformWork = 300;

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
// weights prepared for the CPU kernels.
struct BlasNetwork::Step {
  const GraphLayer* layer = nullptr;
  int input_buffer = 0;
  int skip_buffer = -1;
  int output_buffer = 0;  // Or kPolicyResult / kValueResult.
  // The layer's weights prepared for the kernels: U[ξ][i][o] for 3 × 3
  // convolutions, columns in square-major order for a fully connected layer
  // reading a convolution, the file's order otherwise.
  FloatVector weights;
};

struct BlasNetwork::Workspace {
  std::vector<uint64_t> masks;  // [sample][plane]
  FloatVector plane_values;     // [sample][plane]
  FloatVector policy;           // [sample][move index]
  FloatVector values;           // [sample]
  std::vector<FloatVector> buffers;
  std::vector<float*> buffer_data;  // buffers[b].data() during a pass.
  FloatVector transformed;          // Winograd V.
  FloatVector products;             // Winograd M.
  FloatVector se_pooled, se_hidden, se_gates;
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
        options.parent() ? options.parent()->ValueOr<int>("threads", 1) : 1;
    result.threads = std::clamp(cores / std::max(1, searchers), 1, kMaxThreads);
  }
  return result;
}

BlasNetwork::BlasNetwork(const pbtorvex::Weights& weights,
                         const BlasOptions& options)
    : graph_(BuildNetworkGraph(DecodedWeights(weights))),
      max_batch_(options.max_batch),
      sgemm_(OpenBlas().sgemm),
      pool_(options.threads) {
  // Our own threads spread the products; each OpenBLAS call stays on its
  // caller's thread.
  OpenBlas().set_num_threads(1);
  steps_.resize(graph_.layers.size());
  for (size_t i = 0; i < graph_.layers.size(); ++i) {
    GraphLayer& layer = graph_.layers[i];
    Step& step = steps_[i];
    step.layer = &layer;
    const bool reads_boards =
        layer.input != kNetworkInput &&
        graph_.layers[layer.input].kind == LayerKind::kConvolution;
    if (layer.kind == LayerKind::kConvolution && layer.kernel_size == 3) {
      step.weights = WinogradFilterTransform(
          layer.weights, layer.output_channels, layer.input_channels);
    } else if (layer.kind == LayerKind::kFullyConnected && reads_boards) {
      step.weights =
          SquareMajorColumns(layer.weights, layer.output_channels,
                             graph_.layers[layer.input].output_channels);
    } else {
      step.weights = std::move(layer.weights);
    }
    layer.weights.clear();
    layer.weights.shrink_to_fit();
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
  if (!workspace) {
    workspace = std::make_unique<Workspace>();
    workspace->buffers.resize(buffer_count_);
    workspace->buffer_data.resize(buffer_count_);
  }
  workspace->masks.clear();
  workspace->plane_values.clear();
  return workspace;
}

void BlasNetwork::ReleaseWorkspace(std::unique_ptr<Workspace> workspace) {
  std::lock_guard<std::mutex> lock(workspace_mutex_);
  free_workspaces_.push_back(std::move(workspace));
}

int BlasNetwork::TaskCount(double work, int most) const {
  const double tasks = std::ceil(work / kMinTaskWork);
  return static_cast<int>(std::clamp(tasks, 1.0, static_cast<double>(most)));
}

int BlasNetwork::PositionChunk(int positions, double work_per_position) const {
  const int tasks = TaskCount(positions * work_per_position,
                              std::min(positions, 2 * pool_.threads()));
  return CeilDiv(positions, tasks);
}

void BlasNetwork::Run(Workspace* ws, int count) {
  ws->policy.resize(static_cast<size_t>(count) * kNumMoveIndices);
  ws->values.resize(count);
  for (int offset = 0; offset < count; offset += max_batch_) {
    Forward(ws, offset, std::min(max_batch_, count - offset));
  }
}

void BlasNetwork::Forward(Workspace* ws, int offset, int positions) {
  std::vector<float*>& buffers = ws->buffer_data;
  for (int b = 0; b < buffer_count_; ++b) {
    buffers[b] = Reserve(&ws->buffers[b], positions * values_per_position_);
  }

  const int chunk = PositionChunk(positions, kInputPlanes * kSquares);
  const size_t first_plane = static_cast<size_t>(offset) * kInputPlanes;
  pool_.ParallelFor(CeilDiv(positions, chunk), [&](int task) {
    const int begin = task * chunk;
    const int end = std::min(positions, begin + chunk);
    const size_t plane =
        first_plane + static_cast<size_t>(begin) * kInputPlanes;
    ExpandPlanes(
        ws->masks.data() + plane, ws->plane_values.data() + plane, end - begin,
        kInputPlanes,
        buffers[0] + static_cast<size_t>(begin) * kInputPlanes * kSquares);
  });

  for (const Step& step : steps_) {
    const GraphLayer& layer = *step.layer;
    const float* input = buffers[step.input_buffer];
    const float* skip =
        step.skip_buffer >= 0 ? buffers[step.skip_buffer] : nullptr;
    float* output =
        step.output_buffer == kPolicyResult
            ? ws->policy.data() + static_cast<size_t>(offset) * kNumMoveIndices
        : step.output_buffer == kValueResult ? ws->values.data() + offset
                                             : buffers[step.output_buffer];
    switch (layer.kind) {
      case LayerKind::kConvolution:
        if (layer.kernel_size == 3) {
          Convolution3x3(step, input, skip, output, positions, ws);
        } else {
          Convolution1x1(step, input, skip, output, positions);
        }
        break;
      case LayerKind::kSqueezeExcitation:
        SqueezeExcitation(step, input, skip, output, positions, ws);
        break;
      case LayerKind::kFullyConnected:
        FullyConnected(step, input, output, positions);
        break;
      case LayerKind::kSoftmax:
        pool_.ParallelFor(CeilDiv(positions, chunk), [&](int task) {
          const int begin = task * chunk;
          const int end = std::min(positions, begin + chunk);
          const size_t row = static_cast<size_t>(begin) * layer.input_channels;
          Softmax(input + row, end - begin, layer.input_channels, output + row);
        });
        break;
    }
  }
}

void BlasNetwork::Convolution3x3(const Step& step, const float* input,
                                 const float* skip, float* output,
                                 int positions, Workspace* ws) {
  const GraphLayer& layer = *step.layer;
  const int inputs = layer.input_channels;
  const int outputs = layer.output_channels;
  const int tiles = positions * kTilesPerBoard;
  float* transformed =
      Reserve(&ws->transformed,
              static_cast<size_t>(kWinogradElements) * inputs * tiles);
  float* products = Reserve(
      &ws->products, static_cast<size_t>(kWinogradElements) * outputs * tiles);
  const int threads = pool_.threads();

  const int chunk = PositionChunk(
      positions, kTransformWork * kTilesPerBoard * std::max(inputs, outputs));
  const int position_tasks = CeilDiv(positions, chunk);
  pool_.ParallelFor(position_tasks, [&](int task) {
    const int begin = task * chunk;
    WinogradInputTransform(input, positions, inputs, begin,
                           std::min(positions, begin + chunk), transformed);
  });

  // 36 independent products; with many threads each is split by rows
  // (tiles) as well so that every thread gets work, and small ones are
  // grouped so that no task is too small to be worth a thread.
  const int splits = std::clamp(CeilDiv(4 * threads, kWinogradElements), 1,
                                std::max(1, tiles / kMinTilesPerTask));
  const int height = CeilDiv(tiles, splits);
  const int row_tasks = CeilDiv(tiles, height);
  const int units = kWinogradElements * row_tasks;
  const int gemm_tasks =
      TaskCount(2.0 * kWinogradElements * tiles * inputs * outputs, units);
  pool_.ParallelFor(gemm_tasks, [&](int task) {
    const int end = static_cast<int>(int64_t{units} * (task + 1) / gemm_tasks);
    for (int unit = static_cast<int>(int64_t{units} * task / gemm_tasks);
         unit < end; ++unit) {
      const int element = unit / row_tasks;
      const int row = (unit % row_tasks) * height;
      const int rows = std::min(height, tiles - row);
      sgemm_(
          CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, outputs, inputs,
          1.0f,
          transformed + (static_cast<size_t>(element) * tiles + row) * inputs,
          inputs,
          step.weights.data() + static_cast<size_t>(element) * inputs * outputs,
          outputs, 0.0f,
          products + (static_cast<size_t>(element) * tiles + row) * outputs,
          outputs);
    }
  });

  pool_.ParallelFor(position_tasks, [&](int task) {
    const int begin = task * chunk;
    WinogradOutputTransform(products, positions, outputs, begin,
                            std::min(positions, begin + chunk),
                            layer.use_bias ? layer.biases.data() : nullptr,
                            skip, layer.use_relu, output);
  });
}

void BlasNetwork::Convolution1x1(const Step& step, const float* input,
                                 const float* skip, float* output,
                                 int positions) {
  // With channels innermost a 1 × 1 convolution of the whole batch is one
  // product: (squares × inputs) · (inputs × outputs).
  const GraphLayer& layer = *step.layer;
  const int inputs = layer.input_channels;
  const int outputs = layer.output_channels;
  const int squares = positions * kSquares;
  const int chunk =
      PositionChunk(positions, 2.0 * kSquares * inputs * outputs) * kSquares;
  pool_.ParallelFor(CeilDiv(squares, chunk), [&](int task) {
    const int row = task * chunk;
    const int rows = std::min(chunk, squares - row);
    float* out = output + static_cast<size_t>(row) * outputs;
    sgemm_(CblasRowMajor, CblasNoTrans, CblasTrans, rows, outputs, inputs, 1.0f,
           input + static_cast<size_t>(row) * inputs, inputs,
           step.weights.data(), inputs, 0.0f, out, outputs);
    AddBiasSkipRelu(out, rows, outputs,
                    layer.use_bias ? layer.biases.data() : nullptr,
                    skip ? skip + static_cast<size_t>(row) * outputs : nullptr,
                    layer.use_relu);
  });
}

void BlasNetwork::FullyConnected(const Step& step, const float* input,
                                 float* output, int positions) {
  const GraphLayer& layer = *step.layer;
  const int inputs = layer.input_channels;
  const int outputs = layer.output_channels;
  const int column_tasks = CeilDiv(outputs, kColumnsPerTask);
  const int row_tasks = std::clamp(
      std::min(CeilDiv(2 * pool_.threads(), column_tasks),
               TaskCount(2.0 * positions * inputs * outputs, positions)),
      1, positions);
  const int rows_per_task = CeilDiv(positions, row_tasks);
  pool_.ParallelFor(row_tasks * column_tasks, [&](int task) {
    const int row = (task / column_tasks) * rows_per_task;
    const int rows = std::min(rows_per_task, positions - row);
    const int column = (task % column_tasks) * kColumnsPerTask;
    const int columns = std::min(kColumnsPerTask, outputs - column);
    if (rows <= 0) return;
    float* out = output + static_cast<size_t>(row) * outputs + column;
    sgemm_(CblasRowMajor, CblasNoTrans, CblasTrans, rows, columns, inputs, 1.0f,
           input + static_cast<size_t>(row) * inputs, inputs,
           step.weights.data() + static_cast<size_t>(column) * inputs, inputs,
           0.0f, out, outputs);
    for (int r = 0; r < rows; ++r) {
      AddBiasActivation(out + static_cast<size_t>(r) * outputs, 1, columns,
                        layer.use_bias ? layer.biases.data() + column : nullptr,
                        layer.use_relu, layer.use_tanh);
    }
  });
}

void BlasNetwork::SqueezeExcitation(const Step& step, const float* input,
                                    const float* skip, float* output,
                                    int positions, Workspace* ws) {
  const GraphLayer& layer = *step.layer;
  const int channels = layer.input_channels;
  const int hidden = layer.se_channels;
  float* pooled =
      Reserve(&ws->se_pooled, static_cast<size_t>(positions) * channels);
  float* hiddens =
      Reserve(&ws->se_hidden, static_cast<size_t>(positions) * hidden);
  float* gates =
      Reserve(&ws->se_gates, static_cast<size_t>(positions) * 2 * channels);
  const size_t board_size = static_cast<size_t>(channels) * kSquares;
  const int chunk = PositionChunk(positions, 4.0 * kSquares * channels);
  pool_.ParallelFor(CeilDiv(positions, chunk), [&](int task) {
    const int begin = task * chunk;
    const int rows = std::min(positions, begin + chunk) - begin;
    float* pool_rows = pooled + static_cast<size_t>(begin) * channels;
    float* hidden_rows = hiddens + static_cast<size_t>(begin) * hidden;
    float* gate_rows = gates + static_cast<size_t>(begin) * 2 * channels;
    GlobalAveragePool(input + begin * board_size, rows, channels,
                      layer.previous_biases.data(), pool_rows);
    sgemm_(CblasRowMajor, CblasNoTrans, CblasTrans, rows, hidden, channels,
           1.0f, pool_rows, channels, step.weights.data(), channels, 0.0f,
           hidden_rows, hidden);
    AddBiasActivation(hidden_rows, rows, hidden, layer.biases.data(), true,
                      false);
    sgemm_(CblasRowMajor, CblasNoTrans, CblasTrans, rows, 2 * channels, hidden,
           1.0f, hidden_rows, hidden, layer.se_weights2.data(), hidden, 0.0f,
           gate_rows, 2 * channels);
    AddBiasActivation(gate_rows, rows, 2 * channels, layer.se_biases2.data(),
                      false, false);
    SqueezeExcitationScale(input + begin * board_size,
                           skip + begin * board_size, gate_rows,
                           layer.previous_biases.data(), rows, channels,
                           output + begin * board_size);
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
  return network;
}

const BackendRegistration kBlasRegistration("blas", MakeBlasNetwork, 100);

}  // namespace

std::unique_ptr<NetworkComputation> BlasNetwork::CreateComputation() {
  return std::make_unique<BlasComputation>(this);
}

}  // namespace torvex::blas_backend
