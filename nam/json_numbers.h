#pragma once

// Reading integers from model files. nlohmann's get<int>() wraps integers outside the int
// range (4294967298 reads as 2) and converts out-of-range floating-point numbers with
// undefined behaviour (1e300 as an int). These helpers read like get<int>() and value() do,
// with the same type errors for non-numbers, but refuse any number that does not fit an int.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nam
{

/// value as an int: fractions truncate toward zero and booleans read as 0 or 1, as with
/// get<int>(). Throws std::runtime_error "Model config: number <value> does not fit an int"
/// for a number outside [INT_MIN, INT_MAX], and the JSON library's type error for a
/// non-number.
int json_to_int(const nlohmann::json& value);

/// object.value(key, fallback) read through json_to_int: fallback when the key is absent,
/// the JSON library's type error when object is not an object.
int json_int_value(const nlohmann::json& object, const std::string& key, int fallback);

/// An array of ints, as get<std::vector<int>>() reads it (type error for a non-array).
std::vector<int> json_to_int_list(const nlohmann::json& value);

} // namespace nam
