/*
 * Checks a JSON number's range before handing it to the library's own int conversion, so any
 * number that reaches get<int>() fits an int. The keyed and array readers both go through that one
 * check.
 */
#include "nam/json_numbers.h"

#include <limits>
#include <sstream>
#include <stdexcept>

namespace nam
{
namespace
{
[[noreturn]] void refuse(const nlohmann::json& value)
{
  throw std::runtime_error("Model config: number " + value.dump() + " does not fit an int");
}
} // namespace

int json_to_int(const nlohmann::json& value)
{
  constexpr int lowest = std::numeric_limits<int>::min();
  constexpr int highest = std::numeric_limits<int>::max();
  if (value.is_number_float())
  {
    // Truncation toward zero keeps values in (lowest - 1, highest + 1); both bounds are
    // exact doubles.
    const double number = value.get<double>();
    // The test is negated so that NaN, which fails both comparisons, is refused too. For example,
    // 2147483647.9 passes and truncates to 2147483647, while 2147483648.0 is refused.
    if (!(number > static_cast<double>(lowest) - 1.0 && number < static_cast<double>(highest) + 1.0))
      refuse(value);
  }
  else if (value.is_number_unsigned())
  {
    if (value.get<uint64_t>() > static_cast<uint64_t>(highest))
      refuse(value);
  }
  else if (value.is_number_integer())
  {
    const int64_t number = value.get<int64_t>();
    if (number < lowest || number > highest)
      refuse(value);
  }
  // Booleans and non-numbers skip every branch above, so they get the library's own conversion or
  // type error.
  return value.get<int>();
}

int json_int_value(const nlohmann::json& object, const std::string& key, int fallback)
{
  // A present key is range-checked; an absent key yields the fallback, which is already an int and
  // so passes.
  return json_to_int(object.value(key, nlohmann::json(fallback)));
}

std::vector<int> json_to_int_list(const nlohmann::json& value)
{
  if (!value.is_array())
    return value.get<std::vector<int>>(); // the library's type error
  std::vector<int> list;
  list.reserve(value.size());
  for (const nlohmann::json& entry : value)
    list.push_back(json_to_int(entry));
  return list;
}

} // namespace nam
