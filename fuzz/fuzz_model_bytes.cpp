// Arbitrary bytes as a model file: parsed as JSON, loaded, and run when a model results.
// Refusals (the JSON library's errors, the runtime's std::exceptions) are the expected
// outcome for almost every input; crashes, leaks, hangs and sanitizer reports are faults.

#include <cstddef>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "model_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded())
    return 0;
  try
  {
    std::unique_ptr<nam::DSP> model = halvorn_fuzz::load(document);
    // Every weight takes at least two bytes of the file.
    if (model)
      halvorn_fuzz::exercise_model(*model, document, size / 2);
  }
  catch (const std::exception&)
  {
  }
  return 0;
}
