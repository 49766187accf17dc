#pragma once

// The single-core multiply-add peak of each instruction-set level, measured by the
// benchmark itself (bench/peak_impl.cpp).

namespace halvorn_bench
{
#define HALVORN_DECLARE_PEAK(level)                                                                                    \
    namespace level                                                                                                    \
    {                                                                                                                  \
    /** Runs `steps` rounds of its independent chains; returns the multiply-adds done. */                                  \
    double multiplyAdds (long steps, float seed);                                                                      \
    extern float sink;                                                                                                 \
    }
HALVORN_DECLARE_PEAK (baseline)
HALVORN_DECLARE_PEAK (avx2)
HALVORN_DECLARE_PEAK (avx512)
#undef HALVORN_DECLARE_PEAK
} // namespace halvorn_bench
