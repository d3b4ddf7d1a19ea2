// A plain evaluator of a residual network for checking the fast backends:
// direct convolutions and straight loops in double precision over the
// decoded weights, applying each batch normalisation as the formula (not
// folded into the convolution), so it shares no arithmetic with the graph
// builder or the kernels it checks.
#pragma once

#include <cmath>
#include <vector>

#include "neural/loader.h"
#include "neural/network.h"

namespace torvex::reference {

using Planes = std::vector<std::vector<double>>;  // [channel][square]

struct Evaluation {
  double value = 0;
  std::vector<double> policy;  // Softmax over the 1858 move indices.
};

// Bit s of a mask is square s, which the convolution reads as row s / 8, column s % 8: bit 10 is
// row 1, column 2. Unset squares stay 0.
inline Planes Expand(const PlaneList& input) {
  Planes planes(input.size(), std::vector<double>(64, 0.0));
  for (size_t p = 0; p < input.size(); ++p) {
    for (int s = 0; s < 64; ++s) {
      if ((input[p].mask >> s) & 1) planes[p][s] = input[p].value;
    }
  }
  return planes;
}

// Convolution with zero padding, then bias and batch normalisation
// gamma (x - mean) / sqrt(var + eps) + beta for whichever terms the block has.
inline Planes ConvolveNormalise(const DecodedConvBlock& block,
                                const Planes& input, int kernel) {
  const int inputs = static_cast<int>(input.size());
  // The output count comes from the means, or from the biases when there are no means; a block
  // with neither gives no planes.
  const int outputs = static_cast<int>(
      block.bn_means.empty() ? block.biases.size() : block.bn_means.size());
  // Half the kernel keeps the output at 8x8: kernel 3 needs a border of 1, kernel 1 needs none.
  const int pad = kernel / 2;
  Planes output(outputs, std::vector<double>(64, 0.0));
  for (int o = 0; o < outputs; ++o) {
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 8; ++col) {
        double sum = 0;
        for (int i = 0; i < inputs; ++i) {
          for (int ky = 0; ky < kernel; ++ky) {
            for (int kx = 0; kx < kernel; ++kx) {
              const int r = row + ky - pad, c = col + kx - pad;
              // Skipping a square off the board equals padding with zero; otherwise r * 8 + c
              // could land on a neighbouring row.
              if (r < 0 || r >= 8 || c < 0 || c >= 8) continue;
              // Weights run by output, input, kernel row, kernel column. With 2 inputs and kernel
              // 3, output 1, input 0, row 1, column 2 is at ((1 * 2 + 0) * 3 + 1) * 3 + 2 = 23.
              sum +=
                  block
                      .weights[((o * inputs + i) * kernel + ky) * kernel + kx] *
                  input[i][r * 8 + c];
            }
          }
        }
        if (!block.biases.empty()) sum += block.biases[o];
        if (!block.bn_means.empty()) {
          // The root is taken here, so bn_stddivs is used as a variance: an entry of 4 divides by
          // about 2. The epsilon keeps an entry of 0 from dividing by zero.
          sum = (sum - block.bn_means[o]) /
                std::sqrt(static_cast<double>(block.bn_stddivs[o]) + 0.00001);
        }
        if (!block.bn_gammas.empty()) sum *= block.bn_gammas[o];
        if (!block.bn_betas.empty()) sum += block.bn_betas[o];
        output[o][row * 8 + col] = sum;
      }
    }
  }
  return output;
}

inline void Relu(Planes* planes) {
  for (auto& plane : *planes) {
    for (double& v : plane) v = std::max(v, 0.0);
  }
}

// Square s of channel c lands at c * 64 + s, the order the dense weights must expect.
inline std::vector<double> Flatten(const Planes& planes) {
  std::vector<double> flat;
  for (const auto& plane : planes)
    flat.insert(flat.end(), plane.begin(), plane.end());
  return flat;
}

// out[o] = Σ weights[o][i] in[i] + biases[o].
inline std::vector<double> Dense(const FloatVector& weights,
                                 const FloatVector& biases,
                                 const std::vector<double>& in) {
  // Sizes come from the biases and the input, so weights must hold at least their product.
  std::vector<double> out(biases.size());
  for (size_t o = 0; o < out.size(); ++o) {
    double sum = biases[o];
    for (size_t i = 0; i < in.size(); ++i)
      sum += weights[o * in.size() + i] * in[i];
    out[o] = sum;
  }
  return out;
}

// The skip connection and the final ReLU are applied in here, so the caller must not repeat them.
inline Planes SqueezeExcite(const DecodedSEunit& se, const Planes& x,
                            const Planes& skip) {
  const size_t channels = x.size();
  std::vector<double> pooled(channels);
  for (size_t c = 0; c < channels; ++c) {
    double sum = 0;
    for (double v : x[c]) sum += v;
    pooled[c] = sum / 64;
  }
  std::vector<double> hidden = Dense(se.w1, se.b1, pooled);
  for (double& v : hidden) v = std::max(v, 0.0);
  // Two numbers per channel: the first half become sigmoid scales (0 gives 0.5), the second half
  // are added as they are. b2 therefore needs 2 * channels entries.
  const std::vector<double> gates = Dense(se.w2, se.b2, hidden);
  Planes out = x;
  for (size_t c = 0; c < channels; ++c) {
    const double scale = 1 / (1 + std::exp(-gates[c]));
    for (int s = 0; s < 64; ++s) {
      out[c][s] =
          std::max(0.0, scale * x[c][s] + gates[channels + c] + skip[c][s]);
    }
  }
  return out;
}

inline Evaluation Evaluate(const DecodedWeights& weights,
                           const PlaneList& input) {
  Planes x = ConvolveNormalise(weights.input, Expand(input), 3);
  Relu(&x);
  for (const DecodedResidual& block : weights.residual) {
    Planes y = ConvolveNormalise(block.conv1, x, 3);
    Relu(&y);
    Planes z = ConvolveNormalise(block.conv2, y, 3);
    if (block.has_se) {
      x = SqueezeExcite(block.se, z, x);
    } else {
      // The skip must be added before the ReLU, so that x can still offset a negative z.
      for (size_t c = 0; c < z.size(); ++c) {
        for (int s = 0; s < 64; ++s) z[c][s] += x[c][s];
      }
      Relu(&z);
      x = z;
    }
  }

  Evaluation result;
  Planes policy = ConvolveNormalise(weights.policy, x, 1);
  Relu(&policy);
  const std::vector<double> logits =
      Dense(weights.ip_pol_w, weights.ip_pol_b, Flatten(policy));
  // Subtracting the largest logit cancels in the ratio but keeps exp from overflowing: 1000 and
  // 999 become exp(0) and exp(-1), about 0.73 and 0.27. An empty policy layer is not handled.
  double max = logits[0];
  for (double v : logits) max = std::max(max, v);
  double sum = 0;
  for (double v : logits) sum += std::exp(v - max);
  for (double v : logits) result.policy.push_back(std::exp(v - max) / sum);

  Planes value = ConvolveNormalise(weights.value, x, 1);
  Relu(&value);
  std::vector<double> hidden =
      Dense(weights.ip1_val_w, weights.ip1_val_b, Flatten(value));
  for (double& v : hidden) v = std::max(v, 0.0);
  result.value =
      std::tanh(Dense(weights.ip2_val_w, weights.ip2_val_b, hidden)[0]);
  return result;
}

}  // namespace torvex::reference
