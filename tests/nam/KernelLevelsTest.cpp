// The general WaveNet's fused kernels and the LSTM kernels at every instruction-set level
// this CPU runs: the portable level against plain scalar references written here, and every
// wider level against the portable one on the same random weights and signals. Frame counts
// are odd and cross vector and tile boundaries; every output row is followed by guard values
// that no kernel may write.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WaveNetTestConfigs.h"
#include "nam/activations.h"
#include "kernels/isa.h"
#include "kernels/lstm_kernels.h"
#include "kernels/wavenet_kernels.h"

namespace
{
using kernels::FusedActivation;
using kernels::FusedGating;
using kernels::Isa;

// The padding value every kernel must leave untouched; guardsIntact compares it with exact float
// equality, so any change to it is caught.
constexpr float kGuard = 1234.5f;

// Levels are kept only when their enumerator value is no greater than the best level reported for
// this CPU, so the code relies on the enumerators being ordered from narrowest to widest. Baseline
// comes first in the loop, and the tests need it first because they record the portable results
// before comparing wider levels.
std::vector<Isa> supportedLevels()
{
  // Holds baseline, then avx2, then avx512, for as many of them as this CPU runs.
  std::vector<Isa> levels;
  for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
    if (static_cast<int>(isa) <= static_cast<int>(kernels::best_supported_isa()))
      levels.push_back(isa);
  return levels;
}

/// Channel-planar rows of seeded noise: `history` readable frames before frame 0, `frames`
/// frames, then the padding every kernel may read, filled with guard values.
struct Rows
{
  // Each row r gets its own seed, seed + r, so rows in one set differ from each other. Two sets
  // built with the same seed and shape hold identical values, which runProduct uses to start an
  // in-place output equal to its addend. Each row holds history + frames random values and then
  // kRowPaddingFrames guard values.
  Rows(int count, long history, long frames, uint32_t seed)
  : history(history)
  , frames(frames)
  {
    for (int r = 0; r < count; ++r)
    {
      std::vector<float> row = halvorn_test::randomWeights(static_cast<size_t>(history + frames), seed + r, 0.8f);
      row.resize(row.size() + kernels::kRowPaddingFrames, kGuard);
      storage.push_back(row);
    }
  }
  // Returns a pointer to frame 0 and not to the start of the storage, so indices from -history up
  // to frames - 1 can be read through it.
  float* row(int r) { return storage[static_cast<size_t>(r)].data() + history; }
  // Reads the current stored value. For output rows this is what the kernel wrote; for rows no
  // kernel writes, it is the original noise.
  float at(int r, long t) const { return storage[static_cast<size_t>(r)][static_cast<size_t>(history + t)]; }
  // Returns one frame-0 pointer per row, in row order, which is the layout the kernel argument
  // structs expect.
  std::vector<float*> pointers()
  {
    std::vector<float*> p;
    for (int r = 0; r < static_cast<int>(storage.size()); ++r)
      p.push_back(row(r));
    return p;
  }
  // The same pointers as const, for kernel inputs that must not be written.
  std::vector<const float*> constPointers()
  {
    std::vector<const float*> p;
    for (float* q : pointers())
      p.push_back(q);
    return p;
  }
  /// Whether the padding after the frames still holds only guard values.
  bool guardsIntact() const
  {
    // Only the trailing padding is checked; the history region before frame 0 is not scanned.
    for (const auto& row : storage)
      for (size_t i = static_cast<size_t>(history + frames); i < row.size(); ++i)
        if (row[i] != kGuard)
          return false;
    return true;
  }

  long history;
  long frames;
  std::vector<std::vector<float>> storage;
};

// A scalar float reference for each fused activation. A kind not listed falls through to the
// identity.
float activate(const kernels::FusedActivationSpec& s, float x)
{
  switch (s.kind)
  {
    case FusedActivation::tanh: return std::tanh(x);
    case FusedActivation::fast_tanh: return nam::activations::ActivationFastTanh::fast_tanh(x);
    case FusedActivation::sigmoid: return nam::activations::sigmoid(x);
    case FusedActivation::silu: return nam::activations::swish(x);
    case FusedActivation::relu: return x > 0.0f ? x : 0.0f;
    // With slope 0.2 from spec, x = -1 gives -0.2.
    case FusedActivation::leaky_relu: return x > 0.0f ? x : s.slope * x;
    case FusedActivation::hardtanh: return std::fmin(std::fmax(x, -1.0f), 1.0f);
    case FusedActivation::leaky_hardtanh:
      // With spec's values, x = -1.5 gives (-1.5 + 0.5) * 0.05 - 0.5 = -0.55, and x = 1.0 gives
      // (1.0 - 0.7) * 0.1 + 0.7 = 0.73. Values between -0.5 and 0.7 pass through unchanged.
      return x < s.minVal ? (x - s.minVal) * s.minSlope + s.minVal
                          : (x > s.maxVal ? (x - s.maxVal) * s.maxSlope + s.maxVal : x);
    case FusedActivation::softsign: return x / (std::fabs(x) + 1.0f);
    // The constant is one sixth. For example, x = 1 gives min(max(4, 0), 6) * 1 / 6 ≈ 0.667, and
    // any x at or below -3 gives zero.
    case FusedActivation::hardswish: return std::fmin(std::fmax(x + 3.0f, 0.0f), 6.0f) * x * 0.16666667f;
  }
  return x;
}

// Fills every parameter whatever the kind, so the slope and clamp values only matter for
// leaky_relu and leaky_hardtanh. The kernels and the reference both read the same spec, so they
// agree on the parameters.
kernels::FusedActivationSpec spec(FusedActivation kind)
{
  kernels::FusedActivationSpec s;
  s.kind = kind;
  s.slope = 0.2f;
  s.minVal = -0.5f;
  s.maxVal = 0.7f;
  s.minSlope = 0.05f;
  s.maxSlope = 0.1f;
  return s;
}

// ---------------------------------------------------------------------------------------
// Products

struct ProductCase
{
  // Number of input rows read by the product and number of output rows it writes.
  int inCount, outCount;
  long frames;
  bool bias;
  // In mode 2 the addend pointers alias the output rows, so the kernel reads and writes the same
  // memory.
  int add; // 0: none, 1: separate rows, 2: into the output in place
};

struct ProductResult
{
  std::vector<std::vector<float>> out;
  bool guardsIntact;
};

// Runs one product at one level, checks every output against a double-precision reference, and
// returns the outputs together with the guard result. Inputs use seed 10; the addend and output
// rows both use seed 20, so in mode 2 the output starts equal to the separate addend rows. That
// equality lets the reference read its addend from add in every mode.
ProductResult runProduct(const kernels::WaveNetKernels& kernels, const ProductCase& c)
{
  Rows in(c.inCount, 0, c.frames, 10);
  Rows add(c.outCount, 0, c.frames, 20);
  Rows out(c.outCount, 0, c.frames, 20); // in place: starts as the addend
  // Weights are stored input-major: entry r * outCount + o connects input r to output o.
  const std::vector<float> weights = halvorn_test::randomWeights(static_cast<size_t>(c.inCount * c.outCount), 30, 0.5f);
  const std::vector<float> bias = halvorn_test::randomWeights(static_cast<size_t>(c.outCount), 40, 0.5f);
  const auto inRows = in.constPointers();
  const auto addRows = add.constPointers();
  const auto outRows = out.pointers();
  // A const view of the output rows, passed as the addend in mode 2 so that the kernel accumulates
  // into the output in place.
  const std::vector<const float*> inPlace(outRows.begin(), outRows.end());
  kernels::ProductArgs args;
  args.in = inRows.data();
  args.inCount = c.inCount;
  args.weights = weights.data();
  args.bias = c.bias ? bias.data() : nullptr;
  args.add = c.add == 1 ? addRows.data() : (c.add == 2 ? inPlace.data() : nullptr);
  args.out = outRows.data();
  args.outCount = c.outCount;
  args.frames = c.frames;
  kernels.product(args);

  // Guards are checked right after the kernel runs, before any output row is copied out.
  ProductResult result{{}, out.guardsIntact()};
  for (int o = 0; o < c.outCount; ++o)
  {
    result.out.emplace_back(out.row(o), out.row(o) + c.frames);
    // The reference, in double precision; the tolerance scales with the sum of the terms'
    // magnitudes.
    for (long t = 0; t < c.frames; ++t)
    {
      double sum = c.bias ? bias[static_cast<size_t>(o)] : 0.0;
      // The added 1 keeps the tolerance above zero when every term is tiny, for example when there
      // is no bias and the inputs are near zero.
      double magnitude = std::fabs(sum) + 1.0;
      if (c.add != 0)
      {
        sum += add.at(o, t);
        magnitude += std::fabs(add.at(o, t));
      }
      for (int r = 0; r < c.inCount; ++r)
      {
        // For example, with 3 inputs and 3 outputs, input 1 feeds output 2 through weight 1 * 3 +
        // 2 = 5.
        const double term = weights[static_cast<size_t>(r * c.outCount + o)] * static_cast<double>(in.at(r, t));
        sum += term;
        magnitude += std::fabs(term);
      }
      // The allowed error is 2e-6 times the summed absolute terms. This bounds float rounding in
      // long sums, where terms cancel and the result is much smaller than its terms.
      EXPECT_NEAR(result.out.back()[static_cast<size_t>(t)], sum, 2e-6 * magnitude) << "output " << o << " frame " << t;
    }
  }
  return result;
}

TEST(KernelLevelsTest, WaveNetProductsMatchTheReferenceAndThePortableLevel)
{
  // The cases cover a single frame, frame counts of 1, 3, 31 and other odd values, an exact
  // multiple of 64, 513 frames, every addend mode, and input and output widths that are not powers
  // of two.
  const ProductCase cases[] = {
    {1, 1, 1, true, 0},    {3, 3, 17, true, 1},  {16, 8, 513, false, 0}, {49, 16, 64, true, 0},
    {7, 13, 129, true, 2}, {25, 5, 3, false, 1}, {2, 24, 100, true, 2},  {48, 1, 31, true, 0},
  };
  for (const ProductCase& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.inCount) + " -> " + std::to_string(c.outCount) + ", " + std::to_string(c.frames)
                 + " frames");
    // Starts empty and is filled by the baseline pass, which supportedLevels visits first.
    ProductResult portable;
    for (Isa isa : supportedLevels())
    {
      SCOPED_TRACE(kernels::isa_name(isa));
      const ProductResult result = runProduct(kernels::wavenet_kernels(isa), c);
      EXPECT_TRUE(result.guardsIntact) << "a product wrote past its frames";
      if (isa == Isa::baseline)
        portable = result;
      else
        for (size_t o = 0; o < result.out.size(); ++o)
          for (size_t t = 0; t < result.out[o].size(); ++t)
            ASSERT_NEAR(result.out[o][t], portable.out[o][t], 1e-5f * (1.0f + std::fabs(portable.out[o][t])))
              << "output " << o << " frame " << t;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Layers

struct LayerCase
{
  const char* name;
  // taps and dilation set the causal convolution's window; condition is the number of extra input
  // rows appended after the tapped rows.
  int channels, bottleneck, taps, dilation, condition;
  FusedGating gating;
  FusedActivation primary, secondary;
  bool layer1x1;
  // When this is 0, the head rows receive the activated bottleneck values directly, so there are
  // bottleneck of them.
  int head1x1Rows; // 0: no head 1x1
  // Whether the head starts from seed rows or from zero.
  bool seed;
  long frames;
};

struct LayerResult
{
  std::vector<std::vector<float>> out, head;
  bool guardsIntact;
};

// Builds one layer's inputs and weights, runs the kernel at one level, and checks the residual and
// head outputs frame by frame against a double-precision reference. With gating, the convolution
// mixes into 2 * bottleneck rows, where the first half is activated and the second half gates it.
// The input needs dilation * (taps - 1) frames of history; for the shipped shape that is 7 * 5 =
// 35.
LayerResult runLayer(const kernels::WaveNetKernels& kernels, const LayerCase& c)
{
  const int mixed = c.gating == FusedGating::none ? c.bottleneck : 2 * c.bottleneck;
  const int headRows = c.head1x1Rows > 0 ? c.head1x1Rows : c.bottleneck;
  const long history = static_cast<long>(c.dilation) * (c.taps - 1);
  // For example, 6 taps over 3 channels plus 1 condition row gives 19 input rows.
  const int inCount = c.taps * c.channels + c.condition;
  Rows x(c.channels, history, c.frames, 100);
  Rows condition(c.condition, 0, c.frames, 200);
  Rows out(c.channels, 0, c.frames, 300);
  Rows seed(headRows, 0, c.frames, 400);
  Rows head(headRows, 0, c.frames, 500);
  auto random = [](size_t n, uint32_t s) { return halvorn_test::randomWeights(n, s, 0.4f); };
  const std::vector<float> convWeights = random(static_cast<size_t>(inCount * mixed), 1);
  const std::vector<float> convBias = random(static_cast<size_t>(mixed), 2);
  const std::vector<float> layerWeights = random(static_cast<size_t>(c.bottleneck * c.channels), 3);
  const std::vector<float> layerBias = random(static_cast<size_t>(c.channels), 4);
  const std::vector<float> headWeights = random(static_cast<size_t>(c.bottleneck * headRows), 5);
  const std::vector<float> headBias = random(static_cast<size_t>(headRows), 6);
  // Scratch holds mixed + bottleneck rows for one tile of kLayerTileFrames frames, not for the
  // whole block.
  std::vector<float> scratch(static_cast<size_t>(mixed + c.bottleneck) * kernels::kLayerTileFrames);

  std::vector<const float*> in;
  // Input rows are tap-major. Tap k of channel i points dilation * (taps - 1 - k) frames back, so
  // the last tap reads the current frame. With dilation 7 and 6 taps, tap 0 reads 35 frames back.
  for (int k = 0; k < c.taps; ++k)
    for (int i = 0; i < c.channels; ++i)
      in.push_back(x.row(i) - static_cast<long>(c.dilation) * (c.taps - 1 - k));
  for (int i = 0; i < c.condition; ++i)
    in.push_back(condition.row(i));
  // The residual is the unshifted input x at frame 0.
  const auto residual = x.constPointers();
  const auto outRows = out.pointers();
  const auto seedRows = seed.constPointers();
  const auto headRowPointers = head.pointers();

  kernels::LayerArgs args;
  args.frames = c.frames;
  args.in = in.data();
  args.inCount = inCount;
  args.convWeights = convWeights.data();
  args.convBias = convBias.data();
  args.mixed = mixed;
  args.bottleneck = c.bottleneck;
  args.gating = c.gating;
  args.primary = spec(c.primary);
  args.secondary = spec(c.secondary);
  args.residual = residual.data();
  args.out = outRows.data();
  args.channels = c.channels;
  args.layer1x1Weights = c.layer1x1 ? layerWeights.data() : nullptr;
  // Both biases are passed even when their weights are null; the reference ignores a bias whose
  // 1x1 is absent.
  args.layer1x1Bias = layerBias.data();
  args.headSeed = c.seed ? seedRows.data() : nullptr;
  args.head = headRowPointers.data();
  args.headRows = headRows;
  args.head1x1Weights = c.head1x1Rows > 0 ? headWeights.data() : nullptr;
  args.head1x1Bias = headBias.data();
  args.scratch = scratch.data();
  kernels.layer(args);

  // Only the rows the kernel writes are checked for guards.
  LayerResult result{{}, {}, out.guardsIntact() && head.guardsIntact()};
  for (int r = 0; r < c.channels; ++r)
    result.out.emplace_back(out.row(r), out.row(r) + c.frames);
  for (int r = 0; r < headRows; ++r)
    result.head.emplace_back(head.row(r), head.row(r) + c.frames);

  // The reference, frame by frame. Tolerances scale with the magnitudes of the terms; an
  // activation changes an error by at most its steepest slope (1.5 for the hard swish).
  for (long t = 0; t < c.frames; ++t)
  {
    std::vector<double> z(static_cast<size_t>(mixed)), zMagnitude(static_cast<size_t>(mixed));
    for (int o = 0; o < mixed; ++o)
    {
      double sum = convBias[static_cast<size_t>(o)];
      double magnitude = std::fabs(sum);
      for (int r = 0; r < inCount; ++r)
      {
        // Reads through the same shifted pointers the kernel got, so the reference sees exactly
        // the delayed samples the kernel sees.
        const double term = convWeights[static_cast<size_t>(r * mixed + o)] * static_cast<double>(in[static_cast<size_t>(r)][t]);
        sum += term;
        magnitude += std::fabs(term);
      }
      z[static_cast<size_t>(o)] = sum;
      zMagnitude[static_cast<size_t>(o)] = magnitude;
    }
    std::vector<double> a(static_cast<size_t>(c.bottleneck)), aError(static_cast<size_t>(c.bottleneck));
    for (int b = 0; b < c.bottleneck; ++b)
    {
      // Rounded to float before activation, because activate takes float and the kernel works in
      // float.
      const float top = static_cast<float>(z[static_cast<size_t>(b)]);
      const double error = 2e-6 * (zMagnitude[static_cast<size_t>(b)] + 1.0);
      if (c.gating == FusedGating::none)
      {
        a[static_cast<size_t>(b)] = activate(args.primary, top);
        // With no gating, the activation can stretch the input error by at most its steepest
        // slope, 1.5.
        aError[static_cast<size_t>(b)] = 1.5 * error;
        continue;
      }
      const float bottom = static_cast<float>(z[static_cast<size_t>(c.bottleneck + b)]);
      const double gateError = 2e-6 * (zMagnitude[static_cast<size_t>(c.bottleneck + b)] + 1.0);
      const double activated = activate(args.primary, top);
      const double gate = activate(args.secondary, bottom);
      // Gated multiplies activation by gate. Blended mixes toward the pre-activation value: gate
      // 0.25, activation 0.5, top 2 gives 0.125 + 0.75 * 2 = 1.625.
      if (c.gating == FusedGating::gated)
        a[static_cast<size_t>(b)] = activated * gate;
      else
        a[static_cast<size_t>(b)] = gate * activated + (1.0 - gate) * top;
      // The first term is the top row's error, scaled by how much it can pass into the result. The
      // second term is the gate's error times every quantity it multiplies, with 1e-6 * |top| for
      // the float rounding of top.
      aError[static_cast<size_t>(b)] = (1.5 * error + std::fabs(top) * 1e-6) * (1.0 + std::fabs(gate))
                                       + 1.5 * gateError * (std::fabs(activated) + std::fabs(top) + 1.0);
    }
    for (int ch = 0; ch < c.channels; ++ch)
    {
      // The residual output starts from the current input frame. Without a layer 1x1 it stays
      // equal to that input.
      double sum = x.at(ch, t);
      double tolerance = 2e-6 * (std::fabs(sum) + 1.0);
      if (c.layer1x1)
      {
        sum += layerBias[static_cast<size_t>(ch)];
        for (int b = 0; b < c.bottleneck; ++b)
        {
          const double w = layerWeights[static_cast<size_t>(b * c.channels + ch)];
          sum += w * a[static_cast<size_t>(b)];
          // Each weight carries its activated input's error plus 2e-6 of that input's size for the
          // product's rounding.
          tolerance += std::fabs(w) * (aError[static_cast<size_t>(b)] + 2e-6 * std::fabs(a[static_cast<size_t>(b)]));
        }
      }
      EXPECT_NEAR(result.out[static_cast<size_t>(ch)][static_cast<size_t>(t)], sum, tolerance)
        << c.name << ": residual output " << ch << " frame " << t;
    }
    for (int h = 0; h < headRows; ++h)
    {
      // Without a seed the head starts at zero, so the kernel must overwrite the head's previous
      // contents.
      double sum = c.seed ? seed.at(h, t) : 0.0;
      double tolerance = 2e-6 * (std::fabs(sum) + 1.0);
      if (c.head1x1Rows > 0)
      {
        sum += headBias[static_cast<size_t>(h)];
        for (int b = 0; b < c.bottleneck; ++b)
        {
          const double w = headWeights[static_cast<size_t>(b * headRows + h)];
          sum += w * a[static_cast<size_t>(b)];
          tolerance += std::fabs(w) * (aError[static_cast<size_t>(b)] + 2e-6 * std::fabs(a[static_cast<size_t>(b)]));
        }
      }
      else
      {
        // Valid only because headRows equals bottleneck when there is no head 1x1.
        sum += a[static_cast<size_t>(h)];
        tolerance += aError[static_cast<size_t>(h)];
      }
      EXPECT_NEAR(result.head[static_cast<size_t>(h)][static_cast<size_t>(t)], sum, tolerance)
        << c.name << ": head " << h << " frame " << t;
    }
  }
  return result;
}

TEST(KernelLevelsTest, WaveNetLayersMatchTheReferenceAndThePortableLevel)
{
  using A = FusedActivation;
  using G = FusedGating;
  // The cases vary gating, activation pair, and whether each 1x1 and the seed are present. Frame
  // counts of 1, 5 and odd values up to 513 cross vector and tile boundaries, and one case has no
  // condition rows.
  const LayerCase cases[] = {
    {"shipped shape", 3, 3, 6, 7, 1, G::none, A::leaky_relu, A::tanh, true, 0, true, 300},
    {"wide tanh", 16, 16, 3, 4, 1, G::none, A::fast_tanh, A::tanh, true, 0, false, 513},
    {"narrow tanh", 8, 8, 3, 64, 1, G::none, A::tanh, A::tanh, true, 0, true, 129},
    {"gated, head 1x1", 5, 3, 2, 3, 2, G::gated, A::tanh, A::sigmoid, true, 4, true, 64},
    {"blended, no layer 1x1", 4, 4, 3, 1, 1, G::blended, A::softsign, A::hardtanh, false, 0, true, 1},
    {"odd widths", 13, 7, 4, 2, 3, G::none, A::hardswish, A::tanh, true, 5, true, 127},
    {"relu, one channel", 1, 1, 2, 1, 1, G::none, A::relu, A::tanh, true, 0, false, 128},
    {"sigmoid, blended, head 1x1", 6, 2, 1, 1, 1, G::blended, A::sigmoid, A::silu, true, 3, false, 200},
    {"silu, gated", 9, 9, 2, 5, 1, G::gated, A::silu, A::leaky_hardtanh, true, 0, true, 77},
    {"leaky hardtanh, no condition", 2, 2, 3, 2, 0, G::none, A::leaky_hardtanh, A::tanh, false, 0, true, 5},
    {"hardtanh, wide", 24, 12, 2, 1, 1, G::none, A::hardtanh, A::tanh, true, 0, true, 259},
  };
  for (const LayerCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    LayerResult portable;
    for (Isa isa : supportedLevels())
    {
      SCOPED_TRACE(kernels::isa_name(isa));
      const LayerResult result = runLayer(kernels::wavenet_kernels(isa), c);
      EXPECT_TRUE(result.guardsIntact) << "a layer wrote past its frames";
      if (isa == Isa::baseline)
      {
        // The baseline pass only records its results; the reference has already checked them
        // inside runLayer.
        portable = result;
        continue;
      }
      for (size_t r = 0; r < result.out.size(); ++r)
        for (size_t t = 0; t < result.out[r].size(); ++t)
          ASSERT_NEAR(result.out[r][t], portable.out[r][t], 1e-5f * (1.0f + std::fabs(portable.out[r][t])))
            << "residual output " << r << " frame " << t;
      for (size_t r = 0; r < result.head.size(); ++r)
        for (size_t t = 0; t < result.head[r].size(); ++t)
          ASSERT_NEAR(result.head[r][t], portable.head[r][t], 1e-5f * (1.0f + std::fabs(portable.head[r][t])))
            << "head " << r << " frame " << t;
    }
  }
}

// ---------------------------------------------------------------------------------------
// LSTM

/// One cell in the kernels' layout for one level, and the same cell row-major for the
/// reference.
struct LstmCell
{
  // The hidden size is padded to this level's alignment, so the packed layout differs per level
  // while the row-major source is identical for the same seed. Hidden and cell state start with
  // random values in the first hiddenSize entries and zeros in the padding.
  LstmCell(const kernels::LstmKernels& kernels, int inputSize, int hiddenSize, uint32_t seed)
  : inputSize(inputSize)
  , hiddenSize(hiddenSize)
  , padded(kernels::lstm_padded_hidden(hiddenSize, kernels.hiddenAlign))
  , rowMajor(halvorn_test::randomWeights(static_cast<size_t>(4 * hiddenSize * (inputSize + hiddenSize)), seed, 0.6f))
  , bias(halvorn_test::randomWeights(static_cast<size_t>(4 * hiddenSize), seed + 1, 0.6f))
  , weights(static_cast<size_t>((inputSize + hiddenSize) * 4 * padded))
  , packedBias(static_cast<size_t>(4 * padded))
  , hidden(static_cast<size_t>(padded), 0.0f)
  , cell(static_cast<size_t>(padded), 0.0f)
  , gates(static_cast<size_t>(4 * padded))
  {
    // Packing runs before data() is first used; it fills the kernel-layout weights and bias from
    // the row-major ones.
    kernels::pack_lstm_cell(inputSize, hiddenSize, padded, rowMajor.data(), bias.data(), weights.data(),
                                 packedBias.data());
    const std::vector<float> h = halvorn_test::randomWeights(static_cast<size_t>(hiddenSize), seed + 2, 0.5f);
    const std::vector<float> c = halvorn_test::randomWeights(static_cast<size_t>(hiddenSize), seed + 3, 0.5f);
    std::copy(h.begin(), h.end(), hidden.begin());
    std::copy(c.begin(), c.end(), cell.begin());
  }

  // Returns pointers into this cell's own vectors, which stay valid while the cell lives. A copied
  // cell gets its own buffers, so its data() points at its own state.
  kernels::LstmCellData data()
  {
    kernels::LstmCellData d;
    d.inputSize = inputSize;
    d.hiddenSize = hiddenSize;
    d.paddedHidden = padded;
    d.weights = weights.data();
    d.bias = packedBias.data();
    d.hidden = hidden.data();
    d.cell = cell.data();
    d.gates = gates.data();
    return d;
  }

  int inputSize, hiddenSize, padded;
  // rowMajor holds 4 * hiddenSize rows of inputSize + hiddenSize columns, and gates is kernel
  // workspace.
  std::vector<float> rowMajor, bias, weights, packedBias, hidden, cell, gates;
};

/// One step in plain float arithmetic with the scalar functions.
void referenceStep(const LstmCell& cell, const float* x, bool fast, std::vector<float>& h, std::vector<float>& c)
{
  const int hs = cell.hiddenSize;
  const int columns = cell.inputSize + hs;
  // Concatenates the input and the previous hidden state into one column vector, matching the
  // row-major column order.
  std::vector<float> xh(x, x + cell.inputSize);
  xh.insert(xh.end(), h.begin(), h.end());
  auto tanhOf = [fast](float v) { return fast ? nam::activations::ActivationFastTanh::fast_tanh(v) : std::tanh(v); };
  auto sigma = [&](float v) { return fast ? 0.5f * (tanhOf(0.5f * v) + 1.0f) : nam::activations::sigmoid(v); };
  std::vector<float> z(static_cast<size_t>(4 * hs));
  for (int r = 0; r < 4 * hs; ++r)
  {
    float sum = cell.bias[static_cast<size_t>(r)];
    for (int j = 0; j < columns; ++j)
      sum += cell.rowMajor[static_cast<size_t>(r * columns + j)] * xh[static_cast<size_t>(j)];
    z[static_cast<size_t>(r)] = sum;
  }
  for (int k = 0; k < hs; ++k)
  {
    const float i = sigma(z[static_cast<size_t>(k)]);
    const float f = sigma(z[static_cast<size_t>(hs + k)]);
    const float g = tanhOf(z[static_cast<size_t>(2 * hs + k)]);
    const float o = sigma(z[static_cast<size_t>(3 * hs + k)]);
    // The cell state is updated before the hidden state, because h uses the new c.
    c[static_cast<size_t>(k)] = f * c[static_cast<size_t>(k)] + i * g;
    h[static_cast<size_t>(k)] = o * tanhOf(c[static_cast<size_t>(k)]);
  }
}

TEST(KernelLevelsTest, LstmStepsMatchTheReferenceAndThePortableLevel)
{
  const struct
  {
    int inputSize, hiddenSize;
  } shapes[] = {{1, 1}, {1, 3}, {2, 8}, {1, 16}, {3, 17}, {1, 32}, {2, 40}};
  constexpr int kSteps = 60;
  for (const auto& shape : shapes)
    for (bool fast : {false, true})
    {
      const int hs = shape.hiddenSize;
      SCOPED_TRACE("input " + std::to_string(shape.inputSize) + ", hidden " + std::to_string(hs)
                   + (fast ? ", fast tanh" : ""));
      const std::vector<float> inputs =
        halvorn_test::randomWeights(static_cast<size_t>(kSteps * shape.inputSize), 77, 1.5f);
      // The portable level's trajectory: the state before each step and after the last.
      std::vector<std::vector<float>> hs0, cs0;
      {
        const auto& kernels = kernels::lstm_kernels(Isa::baseline);
        LstmCell cell(kernels, shape.inputSize, hs, 5);
        // Records the state before each step and after the last, so the trajectory has kSteps + 1
        // entries.
        for (int s = 0; s <= kSteps; ++s)
        {
          // Only the real units are kept; padding units are checked separately.
          hs0.emplace_back(cell.hidden.begin(), cell.hidden.begin() + hs);
          cs0.emplace_back(cell.cell.begin(), cell.cell.begin() + hs);
          if (s < kSteps)
            kernels.step(cell.data(), inputs.data() + s * shape.inputSize, fast);
        }
      }
      // Every level steps from the portable level's states, so a difference cannot grow
      // through the recurrence.
      for (Isa isa : supportedLevels())
      {
        SCOPED_TRACE(kernels::isa_name(isa));
        const auto& kernels = kernels::lstm_kernels(isa);
        // Seed 5 gives every level the same weights as the portable pass.
        LstmCell cell(kernels, shape.inputSize, hs, 5);
        for (int s = 0; s < kSteps; ++s)
        {
          // Restores the portable state for step s. Padding entries are not overwritten, so they
          // must still be zero from construction and from earlier steps.
          std::copy(hs0[static_cast<size_t>(s)].begin(), hs0[static_cast<size_t>(s)].end(), cell.hidden.begin());
          std::copy(cs0[static_cast<size_t>(s)].begin(), cs0[static_cast<size_t>(s)].end(), cell.cell.begin());
          const float* x = inputs.data() + s * shape.inputSize;
          kernels.step(cell.data(), x, fast);
          std::vector<float> h = hs0[static_cast<size_t>(s)], c = cs0[static_cast<size_t>(s)];
          referenceStep(cell, x, fast, h, c);
          for (int k = 0; k < hs; ++k)
          {
            const size_t i = static_cast<size_t>(k);
            // The tolerance grows with the cell state, since tanh of a large c is flat but c
            // itself may be large.
            const float tolerance = 1e-5f * (1.0f + std::fabs(c[i]));
            ASSERT_NEAR(cell.hidden[i], h[i], tolerance) << "h " << k << " step " << s;
            ASSERT_NEAR(cell.cell[i], c[i], tolerance) << "c " << k << " step " << s;
            // At the baseline level this compares the kernel with its own earlier run; at wider
            // levels it compares one step against the portable kernel.
            ASSERT_NEAR(cell.hidden[i], hs0[static_cast<size_t>(s) + 1][i], tolerance)
              << "h " << k << " step " << s << " against the portable level";
            ASSERT_NEAR(cell.cell[i], cs0[static_cast<size_t>(s) + 1][i], tolerance)
              << "c " << k << " step " << s << " against the portable level";
          }
          // Padding units must stay exactly zero after every step.
          for (int k = hs; k < cell.padded; ++k)
          {
            ASSERT_EQ(cell.hidden[static_cast<size_t>(k)], 0.0f) << "padding unit " << k;
            ASSERT_EQ(cell.cell[static_cast<size_t>(k)], 0.0f) << "padding unit " << k;
          }
        }
      }
    }
}

TEST(KernelLevelsTest, LstmBlocksEqualStepsPlusHeadAtEveryLevel)
{
  // Two layers, two inputs, three outputs, a block of 37 frames processed in place.
  constexpr int kInputs = 2, kHidden = 11, kOutputs = 3, kFrames = 37;
  // Checks that the block path, which runs two stacked cells and a linear head over every frame in
  // place, matches stepping two copies of the cells one frame at a time and applying the head by
  // hand.
  for (Isa isa : supportedLevels())
    for (bool fast : {false, true})
    {
      SCOPED_TRACE(std::string(kernels::isa_name(isa)) + (fast ? ", fast tanh" : ""));
      const auto& kernels = kernels::lstm_kernels(isa);
      // The second cell's input is the first cell's hidden state, so its input size is kHidden.
      LstmCell first(kernels, kInputs, kHidden, 11), second(kernels, kHidden, kHidden, 21);
      // The twins copy the weights and the starting state before process changes first and second,
      // and they keep their own buffers.
      LstmCell firstTwin = first, secondTwin = second;
      const int padded = first.padded;
      const std::vector<float> head = halvorn_test::randomWeights(static_cast<size_t>(kOutputs * kHidden), 31, 0.5f);
      const std::vector<float> headBias = halvorn_test::randomWeights(kOutputs, 32, 0.5f);
      // Each head row is padded to the hidden padding, and its padding columns stay zero.
      std::vector<float> packedHead(static_cast<size_t>(kOutputs * padded), 0.0f);
      for (int o = 0; o < kOutputs; ++o)
        for (int k = 0; k < kHidden; ++k)
          packedHead[static_cast<size_t>(o * padded + k)] = head[static_cast<size_t>(o * kHidden + k)];

      // Three channels are built because the output writes all three in place; only the first
      // kInputs are read as input, and channel 1 gets a different signal from channel 0.
      std::vector<std::vector<double>> signal(kOutputs, halvorn_test::testSignal(kFrames, 3));
      signal[1] = halvorn_test::testSignal(kFrames, 4);
      // Keeps the input, since process overwrites the channels it reads.
      const std::vector<std::vector<double>> input = signal;
      std::vector<double*> channels;
      for (auto& s : signal)
        channels.push_back(s.data());
      const kernels::LstmCellData cells[] = {first.data(), second.data()};
      std::vector<float> x(kInputs);
      kernels::LstmBlockArgs args;
      args.cells = cells;
      args.cellCount = 2;
      args.headWeights = packedHead.data();
      args.headBias = headBias.data();
      args.outputs = kOutputs;
      args.input = channels.data();
      args.inputs = kInputs;
      // Output and input are the same channel pointers, so each frame's input must be read before
      // that frame's output is written.
      args.output = channels.data();
      args.x = x.data();
      args.frames = kFrames;
      args.fastTanh = fast;
      kernels.process(args);

      for (int t = 0; t < kFrames; ++t)
      {
        const float frame[] = {static_cast<float>(input[0][static_cast<size_t>(t)]),
                               static_cast<float>(input[1][static_cast<size_t>(t)])};
        kernels.step(firstTwin.data(), frame, fast);
        // Passes the first twin's hidden array as input; its first kHidden entries are the real
        // units.
        kernels.step(secondTwin.data(), firstTwin.hidden.data(), fast);
        for (int o = 0; o < kOutputs; ++o)
        {
          double expected = headBias[static_cast<size_t>(o)];
          // Uses the unpacked head, so a packing error in the test's packedHead would also show
          // up.
          for (int k = 0; k < kHidden; ++k)
            expected += head[static_cast<size_t>(o * kHidden + k)] * secondTwin.hidden[static_cast<size_t>(k)];
          // The tolerance is tight because both paths use the same step kernel at the same level.
          ASSERT_NEAR(signal[static_cast<size_t>(o)][static_cast<size_t>(t)], expected, 1e-6)
            << "output " << o << " frame " << t;
        }
      }
    }
}

} // namespace
