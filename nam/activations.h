#pragma once

// Activation functions, applied in place to float data. Parameter-free activations are
// process-wide shared objects kept in a name-keyed registry; two start-up switches replace
// registry entries by faster forms (a rational tanh, or linearly interpolated tables).
// Switches affect only activations fetched afterwards and must not run while other threads
// fetch activations. apply() touches only the data passed in: any number of threads may
// apply one shared object at once.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

namespace nam
{
namespace activations
{

enum class ActivationType
{
  Tanh,
  Hardtanh,
  Fasttanh,
  ReLU,
  LeakyReLU,
  PReLU,
  Sigmoid,
  SiLU,
  Hardswish,
  LeakyHardtanh,
  Softsign
};

/// An activation as a model file describes it: a bare name, or an object with "type" and
/// optional parameters.
struct ActivationConfig
{
  ActivationType type = ActivationType::Tanh;
  std::optional<float> negative_slope;
  std::optional<std::vector<float>> negative_slopes;
  std::optional<float> min_val;
  std::optional<float> max_val;
  std::optional<float> min_slope;
  std::optional<float> max_slope;

  /// Throws std::runtime_error for an unknown name or a JSON value that is neither a string
  /// nor an object; a parameter of the wrong JSON type raises the JSON library's type error.
  static ActivationConfig from_json(const nlohmann::json& j);
  static ActivationConfig simple(ActivationType type);
};

class Activation
{
public:
  virtual ~Activation() = default;

  /// Whole matrix, element by element.
  virtual void apply(Eigen::MatrixXf& matrix) { apply(matrix.data(), matrix.rows() * matrix.cols()); }
  /// Blocks of whole columns only: the block is treated as one contiguous run.
  virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, false> block)
  {
    apply(block.data(), block.rows() * block.cols());
  }
  virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block)
  {
    apply(block.data(), block.rows() * block.cols());
  }
  /// The element-wise function on n floats. Audio thread: allocates nothing.
  virtual void apply(float* data, long n) = 0;

  /// The shared or newly built activation for a configuration; empty for an invalid type.
  static std::shared_ptr<Activation> get_activation(const ActivationConfig& config);
  /// The registry entry for a name, or empty.
  static std::shared_ptr<Activation> get_activation(std::string name);

  static void enable_fast_tanh();
  static void disable_fast_tanh();
  /// Replaces "Tanh", "Sigmoid" or "SiLU" by a table of `size` points over [min, max].
  static void enable_lut(std::string function_name, float min, float max, unsigned long size);
  /// Restores the entry that enable_lut replaced.
  static void disable_lut(std::string function_name);

  static std::unordered_map<std::string, std::shared_ptr<Activation>> _activations;
  /// Read by layers that pick their tanh themselves; atomic because a second plug-in
  /// instance may switch it while another instance's models run.
  static std::atomic<bool> using_fast_tanh;
};

float sigmoid(float x);
float swish(float x);

class ActivationTanh : public Activation
{
public:
  using Activation::apply;
  void apply(float* data, long n) override;
};

class ActivationHardTanh : public Activation
{
public:
  using Activation::apply;
  void apply(float* data, long n) override;
};

/// Rational approximation of tanh: odd, exact at 0, a few multiplications and one division.
class ActivationFastTanh : public Activation
{
public:
  using Activation::apply;
  void apply(float* data, long n) override;
  static float fast_tanh(float x);
};

class ActivationReLU : public Activation
{
public:
  using Activation::apply;
  void apply(float* data, long n) override;
};

class ActivationLeakyReLU : public Activation
{
public:
  explicit ActivationLeakyReLU(float slope) : mSlope(slope) {}
  using Activation::apply;
  void apply(float* data, long n) override;
  float get_negative_slope() const { return mSlope; }

private:
  float mSlope;
};

/// Leaky ReLU with one slope per channel. On a matrix, row r uses slope r; on a run of
/// floats, element i uses slope (i mod count). Slopes repeat when there are fewer slopes
/// than rows, so a single slope applies to every channel.
class ActivationPReLU : public Activation
{
public:
  /// Throws std::invalid_argument for an empty slope list.
  explicit ActivationPReLU(float slope);
  explicit ActivationPReLU(std::vector<float> slopes);
  using Activation::apply;
  void apply(Eigen::MatrixXf& matrix) override;
  void apply(float* data, long n) override;

private:
  std::vector<float> mSlopes;
};

class ActivationSigmoid : public Activation
{
public:
  using Activation::apply;
  void apply(float* data, long n) override;
};

class ActivationSwish : public Activation
{
public:
  using Activation::apply;
  void apply(float* data, long n) override;
};

class ActivationHardSwish : public Activation
{
public:
  using Activation::apply;
  void apply(float* data, long n) override;
};

/// Identity between min and max, with slopes minSlope/maxSlope outside.
class ActivationLeakyHardTanh : public Activation
{
public:
  ActivationLeakyHardTanh(float minVal, float maxVal, float minSlope, float maxSlope)
  : mMinVal(minVal)
  , mMaxVal(maxVal)
  , mMinSlope(minSlope)
  , mMaxSlope(maxSlope)
  {
  }
  using Activation::apply;
  void apply(float* data, long n) override;
  float get_min_val() const { return mMinVal; }
  float get_max_val() const { return mMaxVal; }
  float get_min_slope() const { return mMinSlope; }
  float get_max_slope() const { return mMaxSlope; }

private:
  float mMinVal;
  float mMaxVal;
  float mMinSlope;
  float mMaxSlope;
};

class ActivationSoftsign : public Activation
{
public:
  using Activation::apply;
  void apply(float* data, long n) override;
};

/// fn sampled at `size` evenly spaced points over [min_x, max_x]; inputs are clamped to the
/// range and interpolated linearly between neighbouring points.
class FastLUTActivation : public Activation
{
public:
  /// Throws std::invalid_argument unless min_x < max_x and size >= 2.
  FastLUTActivation(float min_x, float max_x, unsigned long size, std::function<float(float)> fn);
  using Activation::apply;
  void apply(float* data, long n) override;

private:
  float min_x_;
  float max_x_;
  float step_;
  float inv_step_;
  uint64_t size_;
  std::vector<float> table_;
};

} // namespace activations
} // namespace nam
