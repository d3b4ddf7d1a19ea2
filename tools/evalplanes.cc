// torvex-evalplanes: evaluates positions given as input planes with a named
// backend and writes each position's value and 1858 policy outputs. The
// training scripts use it to check that an exported network computes in the
// engine what it computed in training.
//
// Input: a plane file (see plane_file.h), read a batch at a time and of at
// most kMaxPlaneFilePositions positions. Output: per position 1 + 1858
// little-endian binary32 values, the value first, then the policy entries in
// network move-index order, exactly as the backend's PriorOf returns them.
// The output may not be the input file.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "neural/factory.h"
#include "neural/loader.h"
#include "plane_file.h"
#include "proto/net.pb.h"
#include "tool_args.h"
#include "utils/optionsdict.h"

namespace {

using torvex::Exception;
using torvex::tools::ParseWholeNumber;
using torvex::tools::SplitFlag;
using torvex::tools::UnknownFlag;

constexpr int kPolicyOutputs = 1858;

constexpr const char* kUsage =
    "Usage: torvex-evalplanes --input=PLANES --output=RESULTS [options]\n"
    "  --input=PATH         plane file: per position 112 x (uint64 mask,\n"
    "                       float32 value), little-endian\n"
    "  --output=PATH        results: per position the value, then 1858\n"
    "                       policy outputs, as little-endian float32\n"
    "  --backend=NAME       backend to evaluate with (default blas)\n"
    "  --weights=PATH       weights file (not needed by \"random\")\n"
    "  --backend-opts=TEXT  the backend's options, e.g. threads=2\n"
    "  --batch=N            positions per computation (default 256)\n";

struct Settings {
  std::string input;
  std::string output;
  std::string backend = "blas";
  std::string weights;
  std::string backend_options;
  int batch = 256;
};

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const auto [name, value] = SplitFlag(argv[i]);
    if (name == "input") {
      settings.input = value;
    } else if (name == "output") {
      settings.output = value;
    } else if (name == "backend") {
      settings.backend = value;
    } else if (name == "weights") {
      settings.weights = value;
    } else if (name == "backend-opts") {
      settings.backend_options = value;
    } else if (name == "batch") {
      const std::optional<int> batch = ParseWholeNumber<int>(value);
      if (!batch || *batch < 1 || *batch > 4096) {
        throw Exception("--batch needs a number from 1 to 4096, not \"" +
                        value + "\".");
      }
      settings.batch = *batch;
    } else {
      UnknownFlag(name);
    }
  }
  if (settings.input.empty()) throw Exception("--input=PATH is required.");
  if (settings.output.empty()) throw Exception("--output=PATH is required.");
  return settings;
}

// Results that are not finite would be read as numbers by the scripts that
// compare them: the tool stops instead, and removes the file it was writing
// rather than leave a partial one.
void RefuseNonFinite(const std::vector<float>& row, size_t position,
                     const Settings& settings) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (std::isfinite(row[i])) continue;
    std::remove(settings.output.c_str());
    throw Exception("Backend " + settings.backend + " computed a " +
                    (i == 0 ? std::string("value")
                            : "policy output " + std::to_string(i - 1)) +
                    " that is not finite for position " +
                    std::to_string(position) + " of " + settings.input + "; " +
                    settings.output + " is not written.");
  }
}

// Refuses an output that is the input itself (by another spelling, or a
// link, too): opening it for writing would destroy the input before a
// single position was read.
void RequireDistinctOutput(const Settings& settings) {
  struct stat input;
  struct stat output;
  if (settings.input == settings.output ||
      (stat(settings.input.c_str(), &input) == 0 &&
       stat(settings.output.c_str(), &output) == 0 &&
       input.st_dev == output.st_dev && input.st_ino == output.st_ino)) {
    throw Exception("--input and --output name the same file, " +
                    settings.input + ": the results would overwrite it.");
  }
}

void Evaluate(const Settings& settings) {
  RequireDistinctOutput(settings);
  torvex::PlaneFileReader reader(settings.input);
  pbtorvex::Net net;
  if (!settings.weights.empty()) {
    net = torvex::ReadWeightsFile(settings.weights);
  }
  std::unique_ptr<torvex::Network> network = torvex::MakeBackend(
      settings.backend, net, settings.backend_options, nullptr);

  std::ofstream out(settings.output, std::ios::binary | std::ios::trunc);
  if (!out) throw Exception("Cannot create " + settings.output + ".");
  std::vector<float> row(1 + kPolicyOutputs);
  std::vector<torvex::PlaneList> batch;
  size_t start = 0;  // The file's index of the batch's first position.
  while (true) {
    try {
      if (!reader.ReadBatch(static_cast<size_t>(settings.batch), &batch)) {
        break;
      }
    } catch (const std::bad_alloc&) {
      throw Exception("Not enough memory to read " + settings.input + ".");
    }
    auto computation = network->CreateComputation();
    const int count = static_cast<int>(batch.size());
    for (torvex::PlaneList& planes : batch) {
      computation->PushInput(std::move(planes));
    }
    computation->RunBatch();
    for (int sample = 0; sample < count; ++sample) {
      row[0] = computation->ValueOf(sample);
      for (int move = 0; move < kPolicyOutputs; ++move) {
        row[1 + move] = computation->PriorOf(sample, move);
      }
      RefuseNonFinite(row, start + sample, settings);
      out.write(reinterpret_cast<const char*>(row.data()),
                static_cast<std::streamsize>(row.size() * sizeof(float)));
    }
    start += count;
  }
  out.close();
  if (!out) throw Exception("Cannot write " + settings.output + ".");
  std::cout << "Evaluated " << reader.positions() << " positions with "
            << settings.backend << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  return torvex::tools::RunTool("torvex-evalplanes", kUsage, argc, argv,
                                [&] { Evaluate(ParseArguments(argc, argv)); });
}
