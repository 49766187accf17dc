#pragma once

// Small helpers shared by the runtime's tests.

#include <exception>
#include <functional>
#include <string>

#include "nam/activations.h"

namespace halvorn_test
{

/// The text of the exception `action` throws, or "<no exception>".
inline std::string messageOf(const std::function<void()>& action)
{
  try
  {
    action();
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  return "<no exception>";
}

/// Restores the process-wide fast tanh switch when a test leaves.
class FastTanhRestorer
{
public:
  FastTanhRestorer() : mWasOn(nam::activations::Activation::using_fast_tanh.load()) {}
  ~FastTanhRestorer()
  {
    if (mWasOn)
      nam::activations::Activation::enable_fast_tanh();
    else
      nam::activations::Activation::disable_fast_tanh();
  }
  FastTanhRestorer(const FastTanhRestorer&) = delete;
  FastTanhRestorer& operator=(const FastTanhRestorer&) = delete;

private:
  bool mWasOn;
};

} // namespace halvorn_test
