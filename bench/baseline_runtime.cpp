// Compiled twice over: against the frozen runtime's headers with `nam` renamed (the real
// thing), or, when the frozen sources are unavailable, without them (HALVORN_NO_FROZEN_RUNTIME),
// so the benchmarks still build and report the new runtime alone.

#include "BaselineRuntime.h"

#if !defined(HALVORN_NO_FROZEN_RUNTIME)
#include "nam/activations.h"
#include "nam/dsp.h"
#include "nam/get_dsp.h"
#include "nam/wavenet/config.h"

#include <nlohmann/json.hpp>
#endif

namespace halvorn_bench
{
#if defined(HALVORN_NO_FROZEN_RUNTIME)
bool frozenRuntimeAvailable() { return false; }
void frozenEnableFastTanh() {}
void frozenSetFastTanhFlag (bool) {}
std::unique_ptr<FrozenModel> frozenModel (const std::string&, int) { return nullptr; }
std::unique_ptr<FrozenModel> frozenGeneralWaveNet (const std::string&, const std::vector<float>&, int) { return nullptr; }
#else
namespace
{
class Wrapped : public FrozenModel
{
public:
    Wrapped (std::unique_ptr<nam::DSP> m, int maxBlock) : model (std::move (m))
    {
        model->SetPrewarmOnReset (false);
        model->Reset (48000.0, maxBlock);
    }
    void process (double* input, double* output, int n) override { model->process (&input, &output, n); }

private:
    std::unique_ptr<nam::DSP> model;
};
} // namespace

bool frozenRuntimeAvailable() { return true; }

void frozenEnableFastTanh() { nam::activations::Activation::enable_fast_tanh(); }

void frozenSetFastTanhFlag (bool on) { nam::activations::Activation::using_fast_tanh = on; }

std::unique_ptr<FrozenModel> frozenModel (const std::string& modelDocument, int maxBlock)
{
    return std::make_unique<Wrapped> (nam::get_dsp (nlohmann::json::parse (modelDocument)), maxBlock);
}

std::unique_ptr<FrozenModel> frozenGeneralWaveNet (const std::string& config, const std::vector<float>& weights,
                                                   int maxBlock)
{
    nam::wavenet::WaveNetConfig parsed = nam::wavenet::parse_config_json (nlohmann::json::parse (config), 48000.0);
    return std::make_unique<Wrapped> (parsed.create (weights, 48000.0), maxBlock);
}
#endif
} // namespace halvorn_bench
