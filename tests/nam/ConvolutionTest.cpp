/*
 * Checks nam::Conv1D, nam::Conv1x1 and nam::RingBuffer against PyTorch reference outputs read from
 * a fixture and against hand-derived weight layouts. It also checks exact refusal messages and
 * allocation-free processing. The stream helper feeds a signal through Conv1D::Process in blocks
 * of a repeating size pattern and reads back the leading columns of GetOutput. Every streaming
 * check therefore needs SetMaxBufferSize called first, which also clears the history. Layout tests
 * load consecutive weight values, so an output value reveals which weight produced it. The last
 * two tests check the allocation counter that the no-allocation tests depend on.
 */
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AllocationGuard.h"
#include "nam/conv1d.h"
#include "nam/conv1x1.h"
#include "nam/ring_buffer.h"

namespace
{
using nlohmann::json;

// Values run start, start + 1 and so on, so after set_weights_ each weight's value gives its
// position in the order the convolution consumes them.
std::vector<float> iota(size_t n, float start = 1.0f)
{
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Streams `input` through conv in blocks following `pattern` (repeated) and returns the
// concatenated output.
Eigen::MatrixXf stream(nam::Conv1D& conv, const Eigen::MatrixXf& input, const std::vector<int>& pattern)
{
  Eigen::MatrixXf result(conv.get_out_channels(), input.cols());
  // The block buffer is as wide as GetOutput, which is the size set by SetMaxBufferSize. Only its
  // first `frames` columns are filled and read on each call.
  Eigen::MatrixXf block(input.rows(), conv.GetOutput().cols());
  long position = 0;
  for (size_t b = 0; position < input.cols(); ++b)
  {
    // The pattern repeats and the last block is clipped to what remains; for example, pattern {5,
    // 2} over 13 frames gives 5, 2, 5, 1.
    const int frames = static_cast<int>(std::min<long>(pattern[b % pattern.size()], input.cols() - position));
    block.leftCols(frames) = input.middleCols(position, frames);
    conv.Process(block, frames);
    result.middleCols(position, frames) = conv.GetOutput().leftCols(frames);
    position += frames;
  }
  return result;
}

struct ReferenceCase
{
  std::string name, kind;
  int inChannels, outChannels, kernelSize, dilation, groups;
  bool bias;
  Eigen::MatrixXf input, expected;
  std::vector<float> weights;
};

std::vector<ReferenceCase> loadReferenceCases()
{
  std::ifstream file(std::string(HALVORN_NAM_FIXTURES_DIR) + "/conv_reference.json");
  const json document = json::parse(file);
  // Turns a list of rows into a matrix with one row per channel, taking the width from the first
  // row.
  auto toMatrix = [](const json& rows) {
    Eigen::MatrixXf m(rows.size(), rows.at(0).size());
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t c = 0; c < rows[r].size(); ++c)
        m(r, c) = rows[r][c].get<float>();
    return m;
  };
  std::vector<ReferenceCase> cases;
  // Each JSON field converts implicitly into the struct member in ReferenceCase's declaration
  // order, so the keys read here must follow that order.
  for (const json& c : document.at("cases"))
    cases.push_back({c.at("name"), c.at("kind"), c.at("in_channels"), c.at("out_channels"), c.at("kernel_size"),
                     c.at("dilation"), c.at("groups"), c.at("bias"), toMatrix(c.at("input")),
                     toMatrix(c.at("output")), c.at("weights").get<std::vector<float>>()});
  return cases;
}

float rms(const Eigen::MatrixXf& m)
{
  // Root mean square over every entry, used to scale each case's tolerance to its level.
  return std::sqrt(m.squaredNorm() / static_cast<float>(m.size()));
}

// Outputs of PyTorch's conv1d for the same weights and inputs (tools/reference/).
TEST(ConvolutionReferenceTest, MatchesPyTorchWholeAndInBlocks)
{
  const auto cases = loadReferenceCases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const float tolerance = 1e-5f * rms(c.expected);
    std::vector<float> weights = c.weights;
    auto it = weights.begin();
    // A pointwise case is checked twice. The first path is process, which returns a new matrix.
    // The second is process_, which writes into the buffer GetOutput exposes and so needs
    // SetMaxBufferSize first.
    if (c.kind == "conv1x1")
    {
      nam::Conv1x1 conv(c.inChannels, c.outChannels, c.bias, c.groups);
      // The fixture's weight list must be exactly as long as the convolution expects, and
      // set_weights_ must consume all of it.
      ASSERT_EQ(conv.get_num_weights(), static_cast<long>(weights.size()));
      conv.set_weights_(it);
      ASSERT_EQ(it, weights.end());
      EXPECT_LE((conv.process(c.input, static_cast<int>(c.input.cols())) - c.expected).cwiseAbs().maxCoeff(),
                tolerance);
      conv.SetMaxBufferSize(static_cast<int>(c.input.cols()));
      conv.process_(c.input, static_cast<int>(c.input.cols()));
      EXPECT_LE((conv.GetOutput() - c.expected).cwiseAbs().maxCoeff(), tolerance);
      continue;
    }

    nam::Conv1D conv(c.inChannels, c.outChannels, c.kernelSize, c.bias, c.dilation, c.groups);
    ASSERT_EQ(conv.get_num_weights(), static_cast<long>(weights.size()));
    conv.set_weights_(it);
    ASSERT_EQ(it, weights.end());
    constexpr int maxBlock = 16;
    // Whole blocks, single frames, 7-frame blocks and mixed sizes must all reproduce the PyTorch
    // output, so the carried history must hide every block boundary.
    for (const std::vector<int>& pattern :
         std::vector<std::vector<int>>{{maxBlock}, {1}, {7}, {1, maxBlock, 3}, {5, 2, maxBlock, maxBlock, 1}})
    {
      conv.SetMaxBufferSize(maxBlock); // also clears the history
      const Eigen::MatrixXf output = stream(conv, c.input, pattern);
      EXPECT_LE((output - c.expected).cwiseAbs().maxCoeff(), tolerance) << "first block " << pattern[0];
    }

    // The ring-free form with explicit history in front of the input.
    const long history = static_cast<long>(c.dilation) * (c.kernelSize - 1);
    Eigen::MatrixXf padded = Eigen::MatrixXf::Zero(c.inChannels, history + c.input.cols());
    padded.rightCols(c.input.cols()) = c.input;
    Eigen::MatrixXf output = Eigen::MatrixXf::Constant(c.outChannels, c.input.cols() + 2, 99.0f);
    conv.process_(padded, output, history, c.input.cols(), 1);
    EXPECT_LE((output.middleCols(1, c.input.cols()) - c.expected).cwiseAbs().maxCoeff(), tolerance);
    EXPECT_EQ(output.col(0).sum(), 99.0f * c.outChannels) << "columns outside the range stay untouched";
  }
}

TEST(Conv1DTest, DilatedImpulseArrivesAtItsTapsWhateverTheBlocks)
{
  // Kernel 2 at dilation 4 without bias: the impulse at frame 0 meets the second weight b at once
  // and the first weight a four frames later, so the first weight is the oldest tap. Blocks of 1
  // and 3 frames make the delayed tap cross block boundaries.
  const float a = 0.75f, b = -2.0f;
  for (const std::vector<int>& pattern : std::vector<std::vector<int>>{{32}, {1}, {3}, {1, 32, 3}, {4, 5}})
  {
    nam::Conv1D conv(1, 1, 2, 0, 4, 1);
    std::vector<float> weights{a, b};
    auto it = weights.begin();
    conv.set_weights_(it);
    conv.SetMaxBufferSize(32);
    Eigen::MatrixXf impulse = Eigen::MatrixXf::Zero(1, 100);
    impulse(0, 0) = 1.0f;
    const Eigen::MatrixXf out = stream(conv, impulse, pattern);
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(out(0, i), i == 0 ? b : (i == 4 ? a : 0.0f)) << "frame " << i << ", first block " << pattern[0];
  }
}

TEST(Conv1DTest, WeightOrderAndFormFollowTheGrouping)
{
  // 6 -> 4 in two groups, kernel 2: full 4 x 6 matrices with zero off-group blocks.
  nam::Conv1D grouped(6, 4, 2, 1, 1, 2);
  EXPECT_FALSE(grouped.is_depthwise());
  // Two groups of 2 outputs × 3 inputs × 2 taps give 24 weights, then 4 biases. The one extra iota
  // value must stay unconsumed.
  EXPECT_EQ(grouped.get_num_weights(), 2 * 12 + 4);
  std::vector<float> weights = iota(2 * 12 + 4 + 1);
  auto it = weights.begin();
  grouped.set_weights_(it);
  EXPECT_EQ(it, weights.end() - 1);

  // Tap 1 (the current frame) of a unit impulse on input channel i gives column i of W[1];
  // the tap index varies fastest, so W[k](g*2+o, g*3+i) = 1 + ((g*2+o)*3 + i)*2 + k.
  grouped.SetMaxBufferSize(1);
  for (int i = 0; i < 6; ++i)
  {
    // Resizing again before each impulse clears the history, so the previous impulse cannot reach
    // the older tap.
    grouped.SetMaxBufferSize(1);
    Eigen::MatrixXf x = Eigen::MatrixXf::Zero(6, 1);
    x(i, 0) = 1.0f;
    grouped.Process(x, 1);
    for (int o = 0; o < 4; ++o)
    {
      const int g = o / 2;
      const bool inGroup = i / 3 == g;
      // For out 3 and in 4 (group 1), the weight is 1 + ((3 × 3 + 1) × 2 + 1) = 22, plus bias 25 +
      // 3 = 28, giving 50. Input channels outside the output's group contribute only the bias.
      const float weight = inGroup ? 1.0f + static_cast<float>((o * 3 + (i - g * 3)) * 2 + 1) : 0.0f;
      const float bias = 25.0f + static_cast<float>(o);
      EXPECT_EQ(grouped.GetOutput()(o, 0), weight + bias) << "out " << o << " in " << i;
    }
  }

  // 4 / 4 / 4: depthwise, per channel its taps, then the bias.
  nam::Conv1D depthwise(4, 4, 3, 1, 2, 4);
  EXPECT_TRUE(depthwise.is_depthwise());
  EXPECT_EQ(depthwise.get_in_channels(), 4);
  EXPECT_EQ(depthwise.get_out_channels(), 4);
  EXPECT_EQ(depthwise.get_kernel_size(), 3);
  EXPECT_EQ(depthwise.get_num_weights(), 4 * 3 + 4);
  weights = iota(16);
  it = weights.begin();
  depthwise.set_weights_(it);
  EXPECT_EQ(it, weights.end());
  // Three taps at dilation 2 reach back 4 frames, so frame 7 sees all three; for channel 2 that is
  // 7 + 8 + 9 + 15 = 39.
  depthwise.SetMaxBufferSize(8);
  Eigen::MatrixXf ones = Eigen::MatrixXf::Ones(4, 8);
  depthwise.Process(ones, 8);
  // Frame 4 onwards sees all three taps: 3c+1 + 3c+2 + 3c+3, plus bias 13 + c.
  for (int c = 0; c < 4; ++c)
    EXPECT_EQ(depthwise.GetOutput()(c, 7), static_cast<float>(9 * c + 6 + 13 + c)) << c;

  // 4 -> 4 with 2 groups is not depthwise.
  EXPECT_FALSE(nam::Conv1D(4, 4, 1, 0, 1, 2).is_depthwise());
  EXPECT_EQ(nam::Conv1D(4, 4, 1, 0, 1, 2).get_num_weights(), 8);
}

TEST(Conv1x1Test, WeightOrderAndBiasFollowTheForm)
{
  struct Case
  {
    int in, out, groups;
    bool bias;
    long expectedWeights;
    bool depthwise;
  };
  // 3→2 takes 6 weights, or 8 with bias. 6→4 in two groups takes 2 × 2 × 3 = 12. The depthwise
  // 4/4/4 case takes one weight per channel, plus 4 biases when enabled.
  for (const Case c : {Case{3, 2, 1, false, 6, false}, Case{3, 2, 1, true, 8, false}, Case{6, 4, 2, false, 12, false},
                       Case{4, 4, 4, true, 8, true}, Case{4, 4, 4, false, 4, true}})
  {
    nam::Conv1x1 conv(c.in, c.out, c.bias, c.groups);
    EXPECT_EQ(conv.get_num_weights(), c.expectedWeights);
    EXPECT_EQ(conv.is_depthwise(), c.depthwise);
    EXPECT_EQ(conv.get_in_channels(), c.in);
    EXPECT_EQ(conv.get_out_channels(), c.out);
    std::vector<float> weights = iota(static_cast<size_t>(c.expectedWeights) + 1);
    auto it = weights.begin();
    conv.set_weights_(it);
    EXPECT_EQ(it, weights.end() - 1);

    // Unit impulses reveal the matrix: column i of the result for input channel i.
    const int ipg = c.in / c.groups, opg = c.out / c.groups;
    // An identity input with one frame per input channel puts a unit impulse on each channel in
    // turn. Column i of the output is then column i of the matrix plus the bias.
    const Eigen::MatrixXf y = conv.process(Eigen::MatrixXf::Identity(c.in, c.in), c.in);
    for (int o = 0; o < c.out; ++o)
      for (int i = 0; i < c.in; ++i)
      {
        const int g = o / opg;
        float expected = 0.0f;
        if (c.depthwise)
          expected = o == i ? 1.0f + static_cast<float>(o) : 0.0f;
        else if (i / ipg == g)
          expected = 1.0f + static_cast<float>(o * ipg + (i - g * ipg));
        // Biases follow the matrix weights, so bias o has value expectedWeights − out + o + 1; for
        // 3→2 with bias, bias 1 is 8.
        if (c.bias)
          expected += 1.0f + static_cast<float>(c.expectedWeights - c.out + o);
        EXPECT_EQ(y(o, i), expected) << c.in << "->" << c.out << "/" << c.groups << " (" << o << "," << i << ")";
      }
  }
}

TEST(ConvolutionTest, BadShapesAreRefused)
{
  struct Case
  {
    int in, out, kernel, dilation, groups;
    std::string message;
  };
  // The 5-in, 3-out case reports in_channels, so the input count is checked before the output
  // count.
  const std::vector<Case> cases{
    {5, 4, 1, 1, 2, "in_channels (5) must be divisible by numGroups (2)"},
    {5, 3, 1, 1, 2, "in_channels (5) must be divisible by numGroups (2)"},
    {4, 3, 1, 1, 2, "out_channels (3) must be divisible by numGroups (2)"},
    {4, 4, 1, 1, 0, "numGroups (0) must be at least 1"},
    {4, 4, 1, 1, -2, "numGroups (-2) must be at least 1"},
    {-2, 4, 1, 1, 1, "Channel counts must not be negative (in_channels -2, out_channels 4)"},
    {2, 2, 0, 1, 1, "kernel_size (0) and dilation (1) must be at least 1"},
    {2, 2, 3, 0, 1, "kernel_size (3) and dilation (0) must be at least 1"},
    {2, 2, 3, -1, 1, "kernel_size (3) and dilation (-1) must be at least 1"},
  };
  for (const auto& c : cases)
  {
    try
    {
      nam::Conv1D conv(c.in, c.out, c.kernel, 1, c.dilation, c.groups);
      ADD_FAILURE() << "accepted: " << c.message;
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_EQ(e.what(), c.message);
    }
    // Only cases with kernel 1 and dilation 1 go to Conv1x1 as well, since its constructor takes
    // neither a kernel size nor a dilation.
    if (c.kernel == 1 && c.dilation == 1) // the checks Conv1x1 shares
    {
      try
      {
        nam::Conv1x1 conv(c.in, c.out, true, c.groups);
        ADD_FAILURE() << "Conv1x1 accepted: " << c.message;
      }
      catch (const std::runtime_error& e)
      {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST(RingBufferTest, KernelOfOneNeedsNoHistoryAndRewindsToZero)
{
  // With lookback 0 the storage is just the 8-frame block. After 5 frames, a 4-frame write would
  // pass column 8 and needs a rewind, while 3 fits exactly. The write then starts over at column
  // 0, with no lookback to keep.
  nam::RingBuffer ring;
  ring.SetMaxLookback(0);
  ring.Reset(2, 8);
  EXPECT_EQ(ring.GetStorageSize(), 8);
  EXPECT_EQ(ring.GetWritePosition(), 0);
  Eigen::MatrixXf block = Eigen::MatrixXf::Ones(2, 8);
  ring.Write(block, 5);
  ring.Advance(5);
  EXPECT_TRUE(ring.NeedsRewind(4));
  EXPECT_FALSE(ring.NeedsRewind(3));
  ring.Write(block, 4);
  EXPECT_EQ(ring.GetWritePosition(), 0);
}

TEST(RingBufferTest, RewindKeepsTheLookbackWindow)
{
  nam::RingBuffer ring;
  ring.SetMaxLookback(3);
  ring.Reset(1, 4);
  // Storage is 2 × lookback + block = 10 columns, so the 24 samples written over six blocks force
  // several rewinds, and the lookback must survive each of them.
  EXPECT_EQ(ring.GetStorageSize(), 2 * 3 + 4);
  float next = 1.0f;
  for (int block = 0; block < 6; ++block)
  {
    Eigen::MatrixXf x(1, 4);
    for (int i = 0; i < 4; ++i)
      x(0, i) = next++;
    ring.Write(x, 4);
    const auto window = ring.Read(7, 3); // the lookback plus this block
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(window(0, i), std::max(0.0f, next - 7.0f + static_cast<float>(i))) << "block " << block;
    ring.Advance(4);
  }
}

TEST(ConvolutionTest, ProcessingDoesNotAllocateOnceSized)
{
  if (!halvorn_test::ScopedNoAllocation::available())
    GTEST_SKIP() << "allocation counting unavailable in this build";
  constexpr int maxBlock = 4096;
  // Kernel 3 at dilation 8 needs 2 × 8 = 16 history columns, hence 16 as the history start passed
  // to process_ below.
  nam::Conv1D general(16, 16, 3, 1, 8, 1), grouped(16, 8, 2, 1, 2, 4), depthwise(16, 16, 3, 1, 4, 16);
  nam::Conv1x1 mix(16, 16, true, 1), mixDepthwise(16, 16, false, 16);
  for (auto* conv : {&general, &grouped, &depthwise})
  {
    std::vector<float> weights(static_cast<size_t>(conv->get_num_weights()), 0.01f);
    auto it = weights.begin();
    conv->set_weights_(it);
    conv->SetMaxBufferSize(maxBlock);
  }
  mix.SetMaxBufferSize(maxBlock);
  mixDepthwise.SetMaxBufferSize(maxBlock);
  // Input and scratch are allocated before the guard exists, so only processing is counted.
  const Eigen::MatrixXf input = Eigen::MatrixXf::Random(16, maxBlock);
  Eigen::MatrixXf scratch(16, maxBlock);

  halvorn_test::ScopedNoAllocation guard;
  for (int frames : {maxBlock, 1, 7, 513, maxBlock, 64, maxBlock})
  {
    for (auto* conv : {&general, &grouped, &depthwise})
      conv->Process(input, frames);
    // Blocks of 16 frames or fewer leave nothing after the history, so the count is clamped to 0.
    general.process_(input, scratch, 16, frames - 16 > 0 ? frames - 16 : 0, 0);
    mix.process_(input, frames);
    mixDepthwise.process_(input, frames);
  }
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(guard.frees(), 0u);
  EXPECT_EQ(guard.locks(), 0u);
}

} // namespace

namespace
{
// The no-allocation tests are only as good as the counter behind them.
TEST(AllocationGuardTest, CountsStandardAndEigenAllocations)
{
  if (!halvorn_test::ScopedNoAllocation::available())
    GTEST_SKIP() << "allocation counting unavailable in this build";
  std::size_t vectorAllocations = 0, eigenAllocations = 0;
  {
    halvorn_test::ScopedNoAllocation guard;
    std::vector<int> v(100, 1);
    vectorAllocations = guard.allocations();
    EXPECT_EQ(v.size(), 100u);
  }
  {
    // The matrix is created empty before the guard, so the only allocation counted is the resize.
    Eigen::MatrixXf m;
    halvorn_test::ScopedNoAllocation guard;
    Eigen::internal::set_is_malloc_allowed(true); // let the assertion builds through
    m.resize(8, 8);
    eigenAllocations = guard.allocations();
  }
  EXPECT_GE(vectorAllocations, 1u);
  EXPECT_GE(eigenAllocations, 1u);
}

TEST(AllocationGuardTest, CountsFreesAndLockAcquisitions)
{
  if (!halvorn_test::ScopedNoAllocation::available())
    GTEST_SKIP() << "allocation counting unavailable in this build";
  // The objects are created before each guard, so each scope counts a single operation: a free, a
  // mutex lock, a shared_ptr atomic load or a plain atomic exchange.
  auto owned = std::make_unique<int>(3);
  std::mutex mutex;
  auto shared = std::make_shared<int>(4);
  std::size_t frees = 0, mutexLocks = 0, sharedPointerAtomicLocks = 0, plainAtomicLocks = 0;
  {
    halvorn_test::ScopedNoAllocation guard;
    owned.reset();
    frees = guard.frees();
  }
  {
    halvorn_test::ScopedNoAllocation guard;
    std::lock_guard<std::mutex> lock(mutex);
    mutexLocks = guard.locks();
  }
  {
    // libstdc++ implements the shared_ptr atomics with a pool of mutexes.
    halvorn_test::ScopedNoAllocation guard;
    std::shared_ptr<int> copy = std::atomic_load_explicit(&shared, std::memory_order_acquire);
    sharedPointerAtomicLocks = guard.locks();
  }
  {
    // A pointer-sized atomic exchange must show no lock. This separates lock-free atomics from the
    // mutex-backed shared_ptr atomics above.
    std::atomic<int*> pointer{nullptr};
    int value = 5;
    halvorn_test::ScopedNoAllocation guard;
    pointer.exchange(&value, std::memory_order_acq_rel);
    plainAtomicLocks = guard.locks();
  }
  EXPECT_EQ(frees, 1u);
  EXPECT_EQ(mutexLocks, 1u);
  EXPECT_GE(sharedPointerAtomicLocks, 1u);
  EXPECT_EQ(plainAtomicLocks, 0u);
}
} // namespace
