/*
 * Implements the activation registry and the element-wise activation functions. The parameter-free
 * activations are file-level objects wrapped in non-owning shared pointers and kept by name in
 * Activation::_activations. get_activation looks entries up by name, or takes an ActivationConfig
 * parsed from model JSON and returns either a registry entry or a newly built object with
 * parameters. enable_fast_tanh and enable_lut overwrite registry entries and keep the previous
 * pointer in a per-name backup, which the matching disable call puts back. Most apply methods
 * forward to kernels::activation_kernels(); PReLU and the lookup table compute in this file.
 */
#include "nam/activations.h"

#include "kernels/activation_kernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nam
{
namespace activations
{
namespace
{
ActivationTanh _TANH;
ActivationHardTanh _HARD_TANH;
ActivationFastTanh _FAST_TANH;
ActivationReLU _RELU;
ActivationLeakyReLU _LEAKY_RELU(0.01f);
ActivationSigmoid _SIGMOID;
ActivationSwish _SWISH;
ActivationHardSwish _HARD_SWISH;
ActivationLeakyHardTanh _LEAKY_HARD_TANH(-1.0f, 1.0f, 0.01f, 0.01f);
ActivationPReLU _PRELU(0.01f);
ActivationSoftsign _SOFTSIGN;

// The singletons live until the program ends: the registry's pointers must not delete them.
std::shared_ptr<Activation> make_singleton_ptr(Activation& activation)
{
  return std::shared_ptr<Activation>(&activation, [](Activation*) {});
}

// Entries replaced by the fast tanh and lookup-table switches.
std::shared_ptr<Activation> tanh_bak;
// There is one backup per name, holding whatever entry was in place at the last enable call for
// that name. tanh_bak is shared by enable_fast_tanh and enable_lut("Tanh").
std::shared_ptr<Activation> sigmoid_bak;
std::shared_ptr<Activation> silu_bak;

const std::unordered_map<std::string, ActivationType>& type_map()
{
  // The map is a function-local static built on first use, so it does not depend on the order of
  // static initialisation. Both "LeakyHardtanh" and "LeakyHardTanh" are accepted.
  static const std::unordered_map<std::string, ActivationType> map{
    {"Tanh", ActivationType::Tanh},
    {"Hardtanh", ActivationType::Hardtanh},
    {"Fasttanh", ActivationType::Fasttanh},
    {"ReLU", ActivationType::ReLU},
    {"LeakyReLU", ActivationType::LeakyReLU},
    {"PReLU", ActivationType::PReLU},
    {"Sigmoid", ActivationType::Sigmoid},
    {"SiLU", ActivationType::SiLU},
    {"Hardswish", ActivationType::Hardswish},
    {"LeakyHardtanh", ActivationType::LeakyHardtanh},
    {"LeakyHardTanh", ActivationType::LeakyHardtanh},
    {"Softsign", ActivationType::Softsign}};
  return map;
}

ActivationType lookupType(const std::string& name)
{
  const auto found = type_map().find(name);
  if (found == type_map().end())
    throw std::runtime_error("Unknown activation type: " + name);
  return found->second;
}

const char* registryName(ActivationType type)
{
  // Only the parameter-free types have a fixed registry key. LeakyReLU, PReLU and LeakyHardtanh
  // reach this only through get_activation's fallthrough, and they get nullptr here.
  switch (type)
  {
    case ActivationType::Tanh: return "Tanh";
    case ActivationType::Hardtanh: return "Hardtanh";
    case ActivationType::Fasttanh: return "Fasttanh";
    case ActivationType::ReLU: return "ReLU";
    case ActivationType::Sigmoid: return "Sigmoid";
    case ActivationType::SiLU: return "SiLU";
    case ActivationType::Hardswish: return "Hardswish";
    case ActivationType::Softsign: return "Softsign";
    default: return nullptr;
  }
}

std::shared_ptr<Activation>* backupFor(const std::string& function_name)
{
  // Only these three names have backup slots. Any other name yields nullptr, which enable_lut and
  // disable_lut turn into an exception.
  if (function_name == "Tanh")
    return &tanh_bak;
  if (function_name == "Sigmoid")
    return &sigmoid_bak;
  if (function_name == "SiLU")
    return &silu_bak;
  return nullptr;
}
} // namespace

// The registry uses the same keys as type_map, minus the "LeakyHardTanh" alias. It is initialised
// after the singletons above because definitions in one translation unit initialise in order.
std::unordered_map<std::string, std::shared_ptr<Activation>> Activation::_activations{
  {"Tanh", make_singleton_ptr(_TANH)},
  {"Hardtanh", make_singleton_ptr(_HARD_TANH)},
  {"Fasttanh", make_singleton_ptr(_FAST_TANH)},
  {"ReLU", make_singleton_ptr(_RELU)},
  {"LeakyReLU", make_singleton_ptr(_LEAKY_RELU)},
  {"Sigmoid", make_singleton_ptr(_SIGMOID)},
  {"SiLU", make_singleton_ptr(_SWISH)},
  {"Hardswish", make_singleton_ptr(_HARD_SWISH)},
  {"LeakyHardtanh", make_singleton_ptr(_LEAKY_HARD_TANH)},
  {"PReLU", make_singleton_ptr(_PRELU)},
  {"Softsign", make_singleton_ptr(_SOFTSIGN)}};

std::atomic<bool> Activation::using_fast_tanh{false};

ActivationConfig ActivationConfig::simple(ActivationType type)
{
  // Every optional parameter stays empty, so get_activation falls back to its defaults.
  ActivationConfig config;
  config.type = type;
  return config;
}

ActivationConfig ActivationConfig::from_json(const nlohmann::json& j)
{
  // A bare name carries no parameters. For example, "LeakyReLU" as a string leads get_activation
  // to the shared singleton.
  if (j.is_string())
    return simple(lookupType(j.get<std::string>()));
  if (!j.is_object())
    throw std::runtime_error("Invalid activation config: expected string or object");

  ActivationConfig config = simple(lookupType(j.at("type").get<std::string>()));
  switch (config.type)
  {
    case ActivationType::LeakyReLU:
      // j.value fills in the default when the key is absent, so the object form always sets these
      // fields. {"type":"LeakyReLU"} therefore gets negative_slope 0.01 and a newly built object
      // rather than the shared one.
      config.negative_slope = j.value("negative_slope", 0.01f);
      break;
    case ActivationType::LeakyHardtanh:
      config.min_val = j.value("min_val", -1.0f);
      config.max_val = j.value("max_val", 1.0f);
      config.min_slope = j.value("min_slope", 0.01f);
      config.max_slope = j.value("max_slope", 0.01f);
      break;
    case ActivationType::PReLU:
      // A scalar slope takes precedence when both keys are present. With neither key, both stay
      // empty and get_activation uses 0.01.
      if (j.contains("negative_slope"))
        config.negative_slope = j["negative_slope"].get<float>();
      else if (j.contains("negative_slopes"))
        config.negative_slopes = j["negative_slopes"].get<std::vector<float>>();
      break;
    default: break;
  }
  return config;
}

std::shared_ptr<Activation> Activation::get_activation(std::string name)
{
  const auto found = _activations.find(name);
  return found == _activations.end() ? nullptr : found->second;
}

std::shared_ptr<Activation> Activation::get_activation(const ActivationConfig& config)
{
  switch (config.type)
  {
    case ActivationType::LeakyReLU:
      // This tests whether a slope is present, not its value. A slope of 0.0 still builds an
      // object.
      if (config.negative_slope)
        return std::make_shared<ActivationLeakyReLU>(*config.negative_slope);
      return get_activation(std::string("LeakyReLU"));
    case ActivationType::PReLU:
      // An empty negative_slopes list reaches the vector constructor and throws
      // std::invalid_argument.
      if (config.negative_slopes)
        return std::make_shared<ActivationPReLU>(*config.negative_slopes);
      return std::make_shared<ActivationPReLU>(config.negative_slope.value_or(0.01f));
    case ActivationType::LeakyHardtanh:
      return std::make_shared<ActivationLeakyHardTanh>(config.min_val.value_or(-1.0f), config.max_val.value_or(1.0f),
                                                       config.min_slope.value_or(0.01f),
                                                       config.max_slope.value_or(0.01f));
    default: break;
  }
  const char* name = registryName(config.type);
  // Each PReLU and LeakyHardtanh request builds a fresh object; the other types share the registry
  // entry.
  return name != nullptr ? get_activation(std::string(name)) : nullptr;
}

void Activation::enable_fast_tanh()
{
  using_fast_tanh = true;
  auto& tanhEntry = _activations["Tanh"];
  const auto& fastEntry = _activations["Fasttanh"];
  // Without this guard, a second enable would store the fast entry in tanh_bak, and disable could
  // then no longer bring back the original tanh.
  if (tanhEntry == fastEntry)
    return;
  tanh_bak = tanhEntry;
  tanhEntry = fastEntry;
}

void Activation::disable_fast_tanh()
{
  using_fast_tanh = false;
  auto& tanhEntry = _activations["Tanh"];
  // The entry is restored only while it is still the fast tanh. If enable_lut("Tanh") ran
  // afterwards, the table stays in place, although the flag above is cleared regardless.
  if (tanhEntry == _activations["Fasttanh"])
    tanhEntry = tanh_bak;
}

void Activation::enable_lut(std::string function_name, float min, float max, unsigned long size)
{
  std::shared_ptr<Activation>* backup = backupFor(function_name);
  if (backup == nullptr)
    throw std::runtime_error("Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");

  std::function<float(float)> fn;
  if (function_name == "Tanh")
    fn = [](float x) { return std::tanh(x); };
  else if (function_name == "Sigmoid")
    fn = sigmoid;
  else
    fn = swish;

  // The table is built before the registry changes. If the constructor throws on a bad range,
  // neither the entry nor its backup is touched.
  auto table = std::make_shared<FastLUTActivation>(min, max, size, std::move(fn));
  *backup = _activations[function_name];
  _activations[function_name] = std::move(table);
}

void Activation::disable_lut(std::string function_name)
{
  std::shared_ptr<Activation>* backup = backupFor(function_name);
  if (backup == nullptr)
    throw std::runtime_error("Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
  // This restores unconditionally. If enable_lut never ran for this name, the backup is empty and
  // the entry becomes an empty pointer, so get_activation then returns empty.
  _activations[function_name] = *backup;
}

float sigmoid(float x)
{
  // For large negative x, exp(-x) reaches infinity and the result is 0; for large positive x it is
  // 1.
  return 1.0f / (std::exp(-x) + 1.0f);
}

float swish(float x)
{
  return sigmoid(x) * x;
}

void ActivationTanh::apply(float* data, long n)
{
  kernels::activation_kernels().tanh(data, n);
}

void ActivationHardTanh::apply(float* data, long n)
{
  kernels::activation_kernels().hardtanh(data, n);
}

float ActivationFastTanh::fast_tanh(float x)
{
  // Constants given as exact float bit patterns: 0x401D2709, 0x3F64AAB6, 0x3F523BE9,
  // 0x401C7BF8, 0x3F508C6D.
  constexpr float n0 = 0x1.3a4e12p+1f; // 2.4555075
  constexpr float n2 = 0x1.c9556cp-1f; // 0.89322984
  constexpr float n3 = 0x1.a477d2p-1f; // 0.82122666
  constexpr float d0 = 0x1.38f7f0p+1f; // 2.4450665
  constexpr float d1 = 0x1.a118dap-1f; // 0.8146427
  const float a = std::fabs(x);
  const float s = x * x;
  // Worked at x = 1: the numerator is 4.911 + 1.7145 = 6.6255 and the denominator is 2.4451 +
  // 3.4451 · 1.8146 = 8.6966, giving 0.7618 against tanh(1) = 0.7616. For large |x| the ratio
  // tends to ±n3/d1.
  return x * (n0 + n0 * a + (n2 + n3 * a) * s) / (d0 + (d0 + s) * std::fabs(x + d1 * x * a));
}

void ActivationFastTanh::apply(float* data, long n)
{
  kernels::activation_kernels().fast_tanh(data, n);
}

void ActivationReLU::apply(float* data, long n)
{
  kernels::activation_kernels().relu(data, n);
}

void ActivationLeakyReLU::apply(float* data, long n)
{
  kernels::activation_kernels().leaky_relu(data, n, mSlope);
}

ActivationPReLU::ActivationPReLU(float slope)
: mSlopes{slope}
{
}

ActivationPReLU::ActivationPReLU(std::vector<float> slopes)
: mSlopes(std::move(slopes))
{
  // An empty list would make every lookup (i mod 0) undefined.
  if (mSlopes.empty())
    throw std::invalid_argument("PReLU needs at least one negative slope");
}

void ActivationPReLU::apply(Eigen::MatrixXf& matrix)
{
  // Column by column (the storage order); row r takes slope r mod count. Both candidates are
  // computed and one selected, so the loop has no branch.
  const long rows = matrix.rows();
  const size_t slopeCount = mSlopes.size();
  const float* slopes = mSlopes.data();
  // The slope index restarts at 0 for each column, so row r takes slope r mod count whatever the
  // column. A running counter replaces r % count and avoids a division per element.
  for (long c = 0; c < matrix.cols(); ++c)
  {
    float* column = matrix.data() + c * rows;
    size_t s = 0;
    for (long r = 0; r < rows; ++r)
    {
      const float x = column[r];
      const float scaled = slopes[s] * x;
      column[r] = x > 0.0f ? x : scaled;
      if (++s == slopeCount)
        s = 0;
    }
  }
}

void ActivationPReLU::apply(float* data, long n)
{
  // Element i takes slope i mod count: runs of `count` elements, each with the whole list.
  const long count = static_cast<long>(mSlopes.size());
  const float* slopes = mSlopes.data();
  // count is at least 1 because the constructors never leave mSlopes empty. With n = 5 and count =
  // 2, the runs are elements [0,1], [2,3] and [4], the last of length 1.
  for (long start = 0; start < n; start += count)
  {
    float* run = data + start;
    const long length = std::min(count, n - start);
    for (long i = 0; i < length; ++i)
    {
      const float x = run[i];
      const float scaled = slopes[i] * x;
      run[i] = x > 0.0f ? x : scaled;
    }
  }
}

void ActivationSigmoid::apply(float* data, long n)
{
  kernels::activation_kernels().sigmoid(data, n);
}

void ActivationSwish::apply(float* data, long n)
{
  kernels::activation_kernels().silu(data, n);
}

void ActivationHardSwish::apply(float* data, long n)
{
  // clip(x + 3, 0, 6) · x · 0.16666667: a product, not a division by 6.
  kernels::activation_kernels().hardswish(data, n);
}

void ActivationLeakyHardTanh::apply(float* data, long n)
{
  kernels::activation_kernels().leaky_hardtanh(data, n, mMinVal, mMaxVal, mMinSlope, mMaxSlope);
}

void ActivationSoftsign::apply(float* data, long n)
{
  kernels::activation_kernels().softsign(data, n);
}

FastLUTActivation::FastLUTActivation(float min_x, float max_x, unsigned long size, std::function<float(float)> fn)
: min_x_(min_x)
, max_x_(max_x)
, size_(size)
{
  // Fewer than two points or an empty range would give an infinite or NaN step.
  if (!(min_x < max_x) || size < 2)
    throw std::invalid_argument("Lookup table needs min < max and at least two entries");
  // With min -1, max 1 and size 5, step is 0.5 and the sample points are -1, -0.5, 0, 0.5 and 1.
  step_ = (max_x - min_x) / static_cast<float>(size - 1);
  inv_step_ = 1.0f / step_;
  table_.resize(size);
  for (unsigned long i = 0; i < size; ++i)
    table_[i] = fn(static_cast<float>(i) * step_ + min_x);
}

void FastLUTActivation::apply(float* data, long n)
{
  const uint64_t lastIndex = size_ - 1;
  for (long i = 0; i < n; ++i)
  {
    const float x = data[i];
    // Clamping keeps position non-negative, so the cast to an unsigned index is defined. A NaN
    // input fails x < min_x_, and std::min then returns max_x_, so NaN maps to the last table
    // value.
    const float clamped = x < min_x_ ? min_x_ : std::min(max_x_, x);
    const float position = (clamped - min_x_) * inv_step_;
    const uint64_t k = static_cast<uint64_t>(position);
    // With the table from the example above and x = 0.3, position is 2.6 and k is 2, so the result
    // is table_[2] + 0.6 · (table_[3] − table_[2]). At x ≥ max, position reaches 4 (or slightly
    // more after rounding), and the last entry is used with no read past the end.
    data[i] = k < lastIndex ? table_[k] + (table_[k + 1] - table_[k]) * (position - static_cast<float>(k))
                            : table_[lastIndex];
  }
}

} // namespace activations
} // namespace nam
