// Feeds arbitrary bytes to the weights parser and decoder: they must either
// give a network whose tensors have consistent shapes or throw the program's
// Exception, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "neural/loader.h"
#include "utils/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const pbtorvex::Net net = torvex::ParseWeights(bytes);
    const torvex::DecodedWeights decoded(net.weights());
    // Shapes were checked: the tower width must match the input tensor.
    if (decoded.input.weights.size() != decoded.input.biases.size() * 112 * 9) {
      __builtin_trap();
    }
  } catch (const torvex::Exception&) {
  }
  return 0;
}
