/*
 * Tests the activation module: parsing activation configs from JSON, the get_activation registry,
 * each element formula, the Eigen matrix and block overloads, per-channel PReLU, the fast tanh
 * approximation and its global switch, lookup-table replacement of Tanh, Sigmoid and SiLU, and the
 * vectorised kernels at each instruction-set level. get_activation returns one shared instance for
 * parameter-free types and a new object for parameterised ones, so many checks compare pointers.
 * The fast tanh and lookup-table tests change global registry entries and switch them back before
 * returning, so later tests see the default objects again.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nam/activations.h"
#include "kernels/activation_kernels.h"

namespace
{
using namespace nam::activations;
using nlohmann::json;

// Runs the activation in place on a one-element buffer through the pointer overload and returns
// the changed value, so scalar formulas can be checked directly.
float applyOne(Activation& activation, float x)
{
  activation.apply(&x, 1);
  return x;
}

// Asks the registry by type with default parameters; for parameter-free types the returned pointer
// is the shared instance, which lets tests compare identities.
std::shared_ptr<Activation> shared(ActivationType type)
{
  return Activation::get_activation(ActivationConfig::simple(type));
}

TEST(ActivationsTest, FromJsonReadsNamesAndParameters)
{
  // An empty optional means that config field is expected to stay unset.
  struct Case
  {
    json j;
    ActivationType type;
    std::optional<float> negativeSlope;
    std::optional<std::vector<float>> negativeSlopes;
  };
  // Bare strings set only the type, and both LeakyHardTanh spellings are accepted. The object form
  // of LeakyReLU fills in a 0.01 slope. A PReLU object with both keys keeps the scalar and leaves
  // the list unset. SiLU ignores negative_slope.
  const std::vector<Case> cases{
    {"Tanh", ActivationType::Tanh, {}, {}},
    {"Softsign", ActivationType::Softsign, {}, {}},
    {"LeakyHardTanh", ActivationType::LeakyHardtanh, {}, {}},
    {"LeakyHardtanh", ActivationType::LeakyHardtanh, {}, {}},
    {"LeakyReLU", ActivationType::LeakyReLU, {}, {}},
    {{{"type", "LeakyReLU"}}, ActivationType::LeakyReLU, 0.01f, {}},
    {{{"type", "LeakyReLU"}, {"negative_slope", 0.3}}, ActivationType::LeakyReLU, 0.3f, {}},
    {{{"type", "PReLU"}, {"negative_slope", 0.2}, {"negative_slopes", {0.1, 0.3}}}, ActivationType::PReLU, 0.2f, {}},
    {{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.3}}}, ActivationType::PReLU, {}, std::vector<float>{0.1f, 0.3f}},
    {{{"type", "PReLU"}}, ActivationType::PReLU, {}, {}},
    {{{"type", "SiLU"}, {"negative_slope", 5}}, ActivationType::SiLU, {}, {}},
  };
  for (const auto& c : cases)
  {
    const ActivationConfig config = ActivationConfig::from_json(c.j);
    // Streaming the JSON labels each failure with the input that caused it.
    EXPECT_EQ(config.type, c.type) << c.j;
    EXPECT_EQ(config.negative_slope, c.negativeSlope) << c.j;
    EXPECT_EQ(config.negative_slopes, c.negativeSlopes) << c.j;
  }

  // Only max_val is given, so min_val and both slopes must come out as their defaults of -1, 0.01
  // and 0.01.
  const ActivationConfig hard = ActivationConfig::from_json({{"type", "LeakyHardtanh"}, {"max_val", 2.0}});
  EXPECT_EQ(hard.min_val, -1.0f);
  EXPECT_EQ(hard.max_val, 2.0f);
  EXPECT_EQ(hard.min_slope, 0.01f);
  EXPECT_EQ(hard.max_slope, 0.01f);
}

TEST(ActivationsTest, FromJsonRefusesWhatItCannotRead)
{
  struct Case
  {
    json j;
    std::string message; // empty: the JSON library's own error
  };
  // Wrong JSON kinds and unknown names raise a runtime_error with an exact message. Name matching
  // is case- and space-sensitive; " Tanh" produces two spaces because the message is the prefix
  // plus the raw name. Objects with a missing or mistyped field raise the JSON library's own
  // exception.
  const std::vector<Case> cases{
    {42, "Invalid activation config: expected string or object"},
    {json::array({"Tanh"}), "Invalid activation config: expected string or object"},
    {nullptr, "Invalid activation config: expected string or object"},
    {"tanh", "Unknown activation type: tanh"},
    {" Tanh", "Unknown activation type:  Tanh"},
    {{{"type", "Gelu"}}, "Unknown activation type: Gelu"},
    {json::object(), ""},
    {{{"type", 3}}, ""},
    {{{"type", "LeakyReLU"}, {"negative_slope", "steep"}}, ""},
    {{{"type", "PReLU"}, {"negative_slopes", 0.1}}, ""},
  };
  for (const auto& c : cases)
  {
    try
    {
      ActivationConfig::from_json(c.j);
      // Reached only if from_json returned instead of throwing.
      ADD_FAILURE() << c.j << " accepted";
    }
    catch (const json::exception&)
    {
      // A JSON library error passes only for cases with no expected message; any other exception
      // type escapes and fails the test.
      EXPECT_TRUE(c.message.empty()) << c.j;
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(ActivationsTest, ParameterFreeActivationsAreSharedAndParameterisedOnesAreNew)
{
  // Equal pointers show that both lookups returned the same shared instance.
  EXPECT_EQ(shared(ActivationType::ReLU), shared(ActivationType::ReLU));
  EXPECT_EQ(shared(ActivationType::Tanh), Activation::get_activation(std::string("Tanh")));
  // Unknown names and out-of-range enum values give nullptr instead of throwing.
  EXPECT_EQ(Activation::get_activation(std::string("NoSuch")), nullptr);
  EXPECT_EQ(Activation::get_activation(ActivationConfig::simple(static_cast<ActivationType>(99))), nullptr);

  // Bare "LeakyReLU" is the shared default; the object form builds its own with 0.01.
  const auto bare = Activation::get_activation(ActivationConfig::from_json("LeakyReLU"));
  // The object form, even with default values, builds a separate instance.
  const auto object = Activation::get_activation(ActivationConfig::from_json({{"type", "LeakyReLU"}}));
  EXPECT_EQ(bare, Activation::get_activation(std::string("LeakyReLU")));
  EXPECT_NE(object, bare);
  // Both objects use slope 0.01, so -2 maps to -0.02 even though the instances differ.
  EXPECT_FLOAT_EQ(applyOne(*bare, -2.0f), -0.02f);
  EXPECT_FLOAT_EQ(applyOne(*object, -2.0f), -0.02f);

  // The scalar 0.2 overrides the list: every negative input becomes -0.2 and the positive 2 stays
  // unchanged.
  const auto prelu = Activation::get_activation(
    ActivationConfig::from_json({{"type", "PReLU"}, {"negative_slope", 0.2}, {"negative_slopes", {0.1, 0.3}}}));
  std::vector<float> run{-1, -1, -1, 2};
  prelu->apply(run.data(), 4);
  EXPECT_EQ(run, (std::vector<float>{-0.2f, -0.2f, -0.2f, 2.0f}));
  // PReLU is always built new, even from a plain type config.
  EXPECT_NE(Activation::get_activation(ActivationConfig::simple(ActivationType::PReLU)),
            Activation::get_activation(ActivationConfig::simple(ActivationType::PReLU)));

  const auto hard = Activation::get_activation(ActivationConfig::from_json({{"type", "LeakyHardtanh"}}));
  // With bounds ±1 and slopes 0.01: 3 gives 1 + (3 − 1)·0.01 = 1.02, and -3 gives -1 + (-3 +
  // 1)·0.01 = -1.02.
  EXPECT_FLOAT_EQ(applyOne(*hard, 3.0f), 1.02f);
  EXPECT_FLOAT_EQ(applyOne(*hard, -3.0f), -1.02f);
}

TEST(ActivationsTest, ElementFunctionsMatchTheirDefinitions)
{
  struct Case
  {
    const char* name;
    float x;
    float expected;
  };
  // Hardswish expectations are written as products with this rounded 1/6, so they match float
  // arithmetic instead of exact sixths.
  const float sixth = 0.16666667f;
  // Values are chosen on each side of the clamp points. PReLU looked up by name uses the 0.01
  // default. Softsign of 3 is 3 / (3 + 1) = 0.75.
  const std::vector<Case> cases{
    {"Tanh", 0.5f, std::tanh(0.5f)},
    {"Hardtanh", -1.5f, -1.0f},
    {"Hardtanh", 0.3f, 0.3f},
    {"Hardtanh", 1.5f, 1.0f},
    {"ReLU", -2.0f, 0.0f},
    {"ReLU", 2.0f, 2.0f},
    {"LeakyReLU", -3.0f, -0.03f},
    {"Sigmoid", 0.0f, 0.5f},
    {"Sigmoid", 2.0f, 1.0f / (std::exp(-2.0f) + 1.0f)},
    {"SiLU", -1.0f, -1.0f / (std::exp(1.0f) + 1.0f)},
    {"Hardswish", -3.0f, 0.0f},
    {"Hardswish", -5.0f, -0.0f},
    {"Hardswish", 3.0f, 6.0f * 3.0f * sixth},
    {"Hardswish", 10.0f, 6.0f * 10.0f * sixth},
    {"Hardswish", 1.0f, 4.0f * 1.0f * sixth},
    {"LeakyHardtanh", 3.0f, 1.02f},
    {"LeakyHardtanh", -3.0f, -1.02f},
    {"LeakyHardtanh", 0.7f, 0.7f},
    {"PReLU", -1.0f, -0.01f},
    {"Softsign", 3.0f, 0.75f},
    {"Softsign", -1.0f, -0.5f},
    {"Fasttanh", 0.0f, 0.0f},
  };
  for (const auto& c : cases)
  {
    const auto activation = Activation::get_activation(std::string(c.name));
    // ASSERT ends the loop on a missing name, so applyOne never dereferences null.
    ASSERT_NE(activation, nullptr) << c.name;
    EXPECT_FLOAT_EQ(applyOne(*activation, c.x), c.expected) << c.name << "(" << c.x << ")";
  }
}

TEST(ActivationsTest, MatrixAndBlockOverloadsCoverEveryElement)
{
  const auto relu = shared(ActivationType::ReLU);
  // The matrix is 3 rows by 4 columns, all -1; later sums count 3 elements per column.
  Eigen::MatrixXf m = Eigen::MatrixXf::Constant(3, 4, -1.0f);
  relu->apply(m);
  EXPECT_EQ(m.maxCoeff(), 0.0f);
  EXPECT_EQ(m.minCoeff(), 0.0f);

  m.setConstant(-1.0f);
  // A middleCols expression must be accepted. Columns 0 and 3 stay at -1 each, so each sums to -3.
  relu->apply(m.middleCols(1, 2));
  EXPECT_EQ(m.col(0).sum(), -3.0f);
  EXPECT_EQ(m.middleCols(1, 2).sum(), 0.0f);
  EXPECT_EQ(m.col(3).sum(), -3.0f);

  m.setConstant(-1.0f);
  // An explicitly typed dynamic Block covering the left two columns. The untouched right half is 2
  // columns by 3 rows of -1, which sums to -6.
  Eigen::Block<Eigen::MatrixXf, -1, -1, false> whole(m, 0, 0, 3, 2);
  relu->apply(whole);
  EXPECT_EQ(m.leftCols(2).sum(), 0.0f);
  EXPECT_EQ(m.rightCols(2).sum(), -6.0f);
}

TEST(ActivationsTest, PReluUsesOneSlopePerChannel)
{
  ActivationPReLU prelu(std::vector<float>{0.1f, 0.3f});
  std::vector<float> run(6, -1.0f);
  // In a flat buffer, element i uses slope i mod 2, so the six values alternate between -0.1 and
  // -0.3.
  prelu.apply(run.data(), 6);
  EXPECT_EQ(run, (std::vector<float>{-0.1f, -0.3f, -0.1f, -0.3f, -0.1f, -0.3f}));

  Eigen::MatrixXf m(2, 3);
  // The comma initialiser fills row by row. Each row is one channel: row 0 uses 0.1 (-3 → -0.3)
  // and row 1 uses 0.3 (-4 → -1.2, -6 → -1.8). This matches the flat cycle over column-major
  // storage.
  m << -1, 2, -3, -4, 5, -6;
  prelu.apply(m);
  Eigen::MatrixXf expected(2, 3);
  expected << -0.1f, 2, -0.3f, -1.2f, 5, -1.8f;
  EXPECT_TRUE(m.isApprox(expected)) << m;

  // A single slope serves every channel instead of reading past the slope list.
  ActivationPReLU single(0.5f);
  // Four rows with one slope: every -2 becomes -1.
  Eigen::MatrixXf four = Eigen::MatrixXf::Constant(4, 2, -2.0f);
  single.apply(four);
  EXPECT_TRUE(four.isApprox(Eigen::MatrixXf::Constant(4, 2, -1.0f)));

  // An empty slope list is refused both by the constructor and through the config path.
  EXPECT_THROW(ActivationPReLU(std::vector<float>{}), std::invalid_argument);
  EXPECT_THROW(Activation::get_activation(ActivationConfig::from_json({{"type", "PReLU"}, {"negative_slopes", json::array()}})),
               std::invalid_argument);
}

TEST(ActivationsTest, FastTanhIsOddAndCloseToTanh)
{
  // memcpy reads each float's exact bit pattern without type punning and compares it with the
  // listed integer, pinning every hexadecimal literal exactly.
  const uint32_t expectedBits[] = {0x401D2709, 0x3F64AAB6, 0x3F523BE9, 0x401C7BF8, 0x3F508C6D};
  const float constants[] = {0x1.3a4e12p+1f, 0x1.c9556cp-1f, 0x1.a477d2p-1f, 0x1.38f7f0p+1f, 0x1.a118dap-1f};
  for (int i = 0; i < 5; ++i)
  {
    uint32_t bits;
    std::memcpy(&bits, &constants[i], sizeof bits);
    EXPECT_EQ(bits, expectedBits[i]);
  }
  // The approximation with those constants: anchor values computed from the formula.
  const float x = 0.5f;
  const float a = 0.5f, s = 0.25f;
  const float formula = x * (constants[0] + constants[0] * a + (constants[1] + constants[2] * a) * s)
                        / (constants[3] + (constants[3] + s) * std::fabs(x + constants[4] * x * a));
  // Exact equality, not FLOAT_EQ: the implementation must evaluate the same expression with the
  // same rounding.
  EXPECT_EQ(ActivationFastTanh::fast_tanh(0.5f), formula);

  float maxError = 0.0f;
  // The loop takes about 24,000 steps. Oddness must hold bit-for-bit, while the error against
  // std::tanh only needs to stay under 0.005.
  for (float v = -12.0f; v <= 12.0f; v += 0.001f)
  {
    EXPECT_EQ(ActivationFastTanh::fast_tanh(-v), -ActivationFastTanh::fast_tanh(v)) << v;
    maxError = std::max(maxError, std::fabs(ActivationFastTanh::fast_tanh(v) - std::tanh(v)));
  }
  EXPECT_LT(maxError, 0.005f);
  EXPECT_EQ(ActivationFastTanh::fast_tanh(0.0f), 0.0f);
}

TEST(ActivationsTest, FastTanhSwitchRedirectsTanhAndRestoresIt)
{
  const auto tanhObject = shared(ActivationType::Tanh);
  const auto fast = shared(ActivationType::Fasttanh);
  ASSERT_NE(tanhObject, fast);

  Activation::enable_fast_tanh();
  // Enabling twice must be harmless.
  Activation::enable_fast_tanh();
  EXPECT_TRUE(Activation::using_fast_tanh);
  // After enabling, the Tanh registry entry is the shared Fasttanh object, while a previously held
  // Tanh object still computes true tanh.
  EXPECT_EQ(shared(ActivationType::Tanh), fast);
  EXPECT_FLOAT_EQ(applyOne(*tanhObject, 0.5f), std::tanh(0.5f)) << "held objects keep working";

  Activation::disable_fast_tanh();
  EXPECT_FALSE(Activation::using_fast_tanh);
  EXPECT_EQ(shared(ActivationType::Tanh), tanhObject);
  // Disabling when fast tanh is not active must not overwrite the restored entry.
  Activation::disable_fast_tanh(); // not in force: leaves the entry alone
  EXPECT_EQ(shared(ActivationType::Tanh), tanhObject);
}

TEST(ActivationsTest, LookupTablesClampAndInterpolate)
{
  struct Case
  {
    const char* name;
    float (*fn)(float);
  };
  // std::tanh is overloaded and needs a lambda to become a plain function pointer; sigmoid and
  // swish can be passed directly.
  const Case cases[] = {{"Tanh", [](float v) { return std::tanh(v); }}, {"Sigmoid", sigmoid}, {"SiLU", swish}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto original = Activation::get_activation(std::string(c.name));
    // 1024 samples over [-4, 4] give a step of 8/1023.
    Activation::enable_lut(c.name, -4.0f, 4.0f, 1024);
    const auto table = Activation::get_activation(std::string(c.name));
    ASSERT_NE(table, original);

    const float step = 8.0f / 1023.0f;
    const float first = c.fn(-4.0f);
    // The last sample point is computed as 1023·step − 4, the same arithmetic as the table, rather
    // than exactly 4.
    const float last = c.fn(1023.0f * step - 4.0f);
    for (float x : {-4.0f, -4.5f, -1000.0f, -std::numeric_limits<float>::infinity()})
      EXPECT_EQ(applyOne(*table, x), first) << x;
    for (float x : {4.0f, 5.0f, 1e6f, std::numeric_limits<float>::infinity()})
      EXPECT_NEAR(applyOne(*table, x), last, 1e-6f) << x;
    for (int k : {0, 100, 511, 1000})
    {
      const float left = c.fn(static_cast<float>(k) * step - 4.0f);
      const float right = c.fn(static_cast<float>(k + 1) * step - 4.0f);
      // At the midpoint between samples k and k + 1, the result must be the average of the two,
      // which confirms linear interpolation.
      EXPECT_NEAR(applyOne(*table, -4.0f + (k + 0.5f) * step), 0.5f * (left + right), 2e-6f) << k;
    }
    for (float x = -3.9f; x < 3.9f; x += 0.01f)
      ASSERT_NEAR(applyOne(*table, x), c.fn(x), 1e-4f) << x;

    // Disabling must restore the original registry object.
    Activation::disable_lut(c.name);
    EXPECT_EQ(Activation::get_activation(std::string(c.name)), original);
  }

  // Only the exact names Tanh, Sigmoid and SiLU are accepted; lowercase tanh and Fasttanh are
  // refused for both enable and disable.
  for (const char* name : {"ReLU", "tanh", "Fasttanh"})
  {
    try
    {
      Activation::enable_lut(name, -1.0f, 1.0f, 16);
      ADD_FAILURE() << name;
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), "Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");
    }
    try
    {
      Activation::disable_lut(name);
      ADD_FAILURE() << name;
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), "Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
    }
  }
}

TEST(ActivationsTest, LookupTableRefusesDegenerateRanges)
{
  const auto identity = [](float v) { return v; };
  // Fewer than two samples, or a minimum not below the maximum, is rejected.
  EXPECT_THROW(FastLUTActivation(-1.0f, 1.0f, 0, identity), std::invalid_argument);
  EXPECT_THROW(FastLUTActivation(-1.0f, 1.0f, 1, identity), std::invalid_argument);
  EXPECT_THROW(FastLUTActivation(1.0f, 1.0f, 16, identity), std::invalid_argument);
  EXPECT_THROW(FastLUTActivation(2.0f, 1.0f, 16, identity), std::invalid_argument);
  const auto sigmoidBefore = Activation::get_activation(std::string("Sigmoid"));
  EXPECT_THROW(Activation::enable_lut("Sigmoid", 0.0f, 1.0f, 1), std::invalid_argument);
  // A refused table leaves the registry's Sigmoid entry as it was.
  EXPECT_EQ(Activation::get_activation(std::string("Sigmoid")), sigmoidBefore) << "a refused table changes nothing";

  FastLUTActivation two(-1.0f, 1.0f, 2, identity);
  // Two samples at -1 and 1 with the identity function interpolate 0.25 exactly.
  EXPECT_FLOAT_EQ(applyOne(two, 0.25f), 0.25f);
}

} // namespace

TEST(ActivationsTest, KernelsOfEverySupportedLevelMatchTheScalarDefinitions)
{
  using kernels::Isa;
  // Inputs across every branch and the exponential's clamp, in a run whose length is not a
  // multiple of any vector width, so the tails are covered too.
  std::vector<float> input;
  // The 1237 evenly spaced points run from -95 to 95 inclusive.
  for (int i = 0; i < 1237; ++i)
    input.push_back(-95.0f + 190.0f * static_cast<float>(i) / 1236.0f);
  // Signed zeros, tiny magnitudes and values on each side of 0.625 are appended.
  for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-4f, -3e-3f, 0.6249f, 0.6251f, -0.6251f, 9.0f, -9.0f})
    input.push_back(x);

  // The allowed error is relative·|expected| + absolute; zero for both demands an exact match.
  struct Case
  {
    const char* name;
    void (*run)(const kernels::ActivationKernels&, float*, long);
    float (*reference)(float);
    float relative;
    float absolute;
  };
  const Case cases[] = {
    // The vector exponential clamps its argument to [-87, 88]: below e^-87 (1.6e-38) the
    // sigmoid's tail is not resolved, far below anything audible.
    {"tanh", [](const auto& k, float* d, long n) { k.tanh(d, n); }, [](float x) { return std::tanh(x); }, 2e-6f, 0.0f},
    {"sigmoid", [](const auto& k, float* d, long n) { k.sigmoid(d, n); }, nam::activations::sigmoid, 2e-6f, 2e-38f},
    {"silu", [](const auto& k, float* d, long n) { k.silu(d, n); }, nam::activations::swish, 2e-6f, 2e-36f},
    {"fast_tanh", [](const auto& k, float* d, long n) { k.fast_tanh(d, n); },
     nam::activations::ActivationFastTanh::fast_tanh, 1e-6f, 0.0f},
    {"leaky_relu", [](const auto& k, float* d, long n) { k.leaky_relu(d, n, 0.01f); },
     [](float x) { return x > 0.0f ? x : 0.01f * x; }, 0.0f, 0.0f},
    {"leaky_hardtanh", [](const auto& k, float* d, long n) { k.leaky_hardtanh(d, n, -1.0f, 1.0f, 0.01f, 0.01f); },
     [](float x) { return x < -1.0f ? (x + 1.0f) * 0.01f - 1.0f : (x > 1.0f ? (x - 1.0f) * 0.01f + 1.0f : x); },
     2.5e-7f, 0.0f}, // a fused multiply-add at the wider levels rounds once less
    {"softsign", [](const auto& k, float* d, long n) { k.softsign(d, n); },
     [](float x) { return x / (std::fabs(x) + 1.0f); }, 0.0f, 0.0f},
  };

  const Isa best = kernels::best_supported_isa();
  // Levels above the machine's best are skipped, which relies on the enum being ordered baseline <
  // avx2 < avx512.
  for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
  {
    if (static_cast<int>(isa) > static_cast<int>(best))
      continue;
    const auto& table = kernels::activation_kernels(isa);
    for (const Case& c : cases)
    {
      // The kernels work in place, so each case starts from a fresh copy of the input.
      std::vector<float> out = input;
      c.run(table, out.data(), static_cast<long>(out.size()));
      for (size_t i = 0; i < input.size(); ++i)
      {
        const float expected = c.reference(input[i]);
        ASSERT_NEAR(out[i], expected, c.relative * std::fabs(expected) + c.absolute)
          << c.name << " at level " << kernels::isa_name(isa) << " for x = " << input[i];
      }
    }
  }
}

TEST(KernelLevelTest, TheEnvironmentCanOnlyLowerTheLevel)
{
  using kernels::Isa;
  struct Case
  {
    Isa best;
    const char* request;
    Isa expected;
  };
  // A request can only lower the level. An unset request, an empty one, an unknown name or a
  // wrong-case name keeps the best level. A request above the best is clamped to the best.
  const Case cases[] = {
    {Isa::avx512, nullptr, Isa::avx512},      {Isa::avx512, "baseline", Isa::baseline},
    {Isa::avx512, "avx2", Isa::avx2},         {Isa::avx2, "avx512", Isa::avx2},
    {Isa::baseline, "avx2", Isa::baseline},   {Isa::avx512, "AVX2", Isa::avx512},
    {Isa::avx512, "", Isa::avx512},           {Isa::avx2, "sse2", Isa::avx2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kernels::choose_isa(c.best, c.request), c.expected)
      << kernels::isa_name(c.best) << " with " << (c.request ? c.request : "(unset)");
}
