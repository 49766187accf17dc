/*
 * Bound checks that throw a runtime_error naming the model, the quantity and both numbers.
 */
#include "nam/limits.h"

#include <stdexcept>
#include <string>

namespace nam
{
namespace limits
{

void check(const char* model, const char* what, int64_t value, int64_t limit)
{
  // The comparison is strict, so a value equal to the limit passes; check_at_least likewise
  // accepts a value equal to the minimum.
  if (value > limit)
    throw std::runtime_error(std::string(model) + ": " + what + " " + std::to_string(value) + " exceeds the limit of "
                             + std::to_string(limit));
}

void check_at_least(const char* model, const char* what, int64_t value, int64_t minimum)
{
  if (value < minimum)
    throw std::runtime_error(std::string(model) + ": " + what + " " + std::to_string(value) + " is below the minimum of "
                             + std::to_string(minimum));
}

} // namespace limits
} // namespace nam
