#pragma once

// The runtime as it was before the performance work, frozen at one commit and compiled into
// the benchmark programs under another namespace (see bench/CMakeLists.txt), so that old
// and new kernels run in the same process, alternating, on the same input. Only plain types
// cross this interface: the two runtimes' own types have the same names.

#include <memory>
#include <string>
#include <vector>

namespace halvorn_bench
{
/** One mono model of the frozen runtime. */
class FrozenModel
{
public:
    virtual ~FrozenModel() = default;
    /** In place or not; n up to the size it was built for. */
    virtual void process (double* input, double* output, int n) = 0;
};

/** Whether this build carries the frozen runtime (its commit must be in the repository's
    history at configure time). */
bool frozenRuntimeAvailable();

/** Switches the frozen runtime's activations to its fast tanh, as the plug-in does. */
void frozenEnableFastTanh();

/** Sets the frozen runtime's fast tanh flag alone (the one the LSTM reads at every step),
    without touching its activation registry. */
void frozenSetFastTanhFlag (bool on);

/** A model from a whole model-file document (JSON text), sized for blocks of maxBlock. */
std::unique_ptr<FrozenModel> frozenModel (const std::string& modelDocument, int maxBlock);

/** The frozen general WaveNet engine for a WaveNet "config" (JSON text) and its weights,
    bypassing any fast path. */
std::unique_ptr<FrozenModel> frozenGeneralWaveNet (const std::string& config, const std::vector<float>& weights,
                                                   int maxBlock);
} // namespace halvorn_bench
