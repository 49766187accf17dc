#pragma once

#include "kernels/spectrum_kernels.h"

namespace dsp
{
/** The twiddle factors of the spectrum kernels' real transforms of 2·size samples (size a
    power of two, at least kernels::spectrum_alignment()). Built once per size for the
    whole process, under a lock, and never destroyed: tables handed out stay valid while
    static objects are torn down at exit. Not for the audio thread (the first call for a
    size allocates). */
const kernels::FourierTables& fourierTables (long size);
} // namespace dsp
