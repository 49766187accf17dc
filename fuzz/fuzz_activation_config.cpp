// The activation parser on arbitrary JSON: a parsed configuration must yield an activation
// or nothing, and an activation must apply to any floats, whole matrices and column blocks.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "nam/activations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded())
    return 0;
  try
  {
    const auto config = nam::activations::ActivationConfig::from_json(document);
    const auto activation = nam::activations::Activation::get_activation(config);
    if (!activation)
      return 0;
    Eigen::MatrixXf values(3, 5);
    values << -1e30f, -3.0f, -1.0f, -0.5f, -0.0f, 0.0f, 1e-30f, 0.5f, 1.0f, 3.0f, 20.0f, 1e30f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN();
    Eigen::MatrixXf copy = values;
    activation->apply(values);
    activation->apply(copy.middleCols(1, 3));
    activation->apply(copy.data(), 7);
  }
  catch (const std::exception&)
  {
  }
  return 0;
}
