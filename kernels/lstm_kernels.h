#pragma once

// Kernels of the LSTM model (nam/lstm.h), one table per instruction-set level
// (kernels/isa.h). One cell step is one product of all four gates' weights against
// [x; h], then the gate functions on whole vectors of hidden units:
//
//   z = b + Σ_j W[j] · xh[j]          row j of W: input j's weights for all 4·Hp gate rows
//   i = σ(z_i)  f = σ(z_f)  g = tanh(z_g)  o = σ(z_o)     c ← f·c + i·g     h ← o·tanh(c)
//
// The gate rows are laid out [ i | f | g | o ], each Hp rows: the hidden size H padded to a
// whole number of the level's vectors (hiddenAlign). Padding rows have zero weights and
// bias, so their c and h stay 0 from a zero start and they contribute nothing.
//
// With fastTanh, tanh is the runtime's rational tanh and σ(x) = (fast_tanh(x/2) + 1)/2;
// without, the vector exponential's tanh and 1 / (1 + e^-x). Audio thread: no allocation.

#include "kernels/isa.h"

namespace kernels
{

struct LstmCellData
{
  int inputSize = 0;
  int hiddenSize = 0;
  int paddedHidden = 0;
  const float* weights = nullptr; // (inputSize + hiddenSize) × 4·paddedHidden
  const float* bias = nullptr;    // 4·paddedHidden
  float* hidden = nullptr;        // paddedHidden: h, the next cell's input
  float* cell = nullptr;          // paddedHidden: c
  float* gates = nullptr;         // 4·paddedHidden scratch
};

/// A whole model over a block: for each frame, the input channels (as floats) into the
/// first cell, each later cell on the previous one's h, then
/// output[o] = headBias[o] + Σ_k headWeights[o · paddedHidden + k] · h_last[k].
/// Frame by frame, so input and output may be the same buffers.
struct LstmBlockArgs
{
  const LstmCellData* cells = nullptr;
  int cellCount = 0;
  const float* headWeights = nullptr; // outputs × paddedHidden of the last cell
  const float* headBias = nullptr;
  int outputs = 0;
  double* const* input = nullptr;
  int inputs = 0;
  double* const* output = nullptr;
  float* x = nullptr; // inputs floats of scratch
  long frames = 0;
  bool fastTanh = false;
};

struct LstmKernels
{
  /// Hp is H rounded up to a multiple of this.
  int hiddenAlign;
  void (*step)(const LstmCellData& cell, const float* x, bool fastTanh);
  void (*process)(const LstmBlockArgs& args);
};

/// The table of the process's active level.
const LstmKernels& lstm_kernels();
/// The table of a given level, for tests and benchmarks comparing levels. The caller makes
/// sure the CPU runs that level.
const LstmKernels& lstm_kernels(Isa isa);

/// H rounded up to a multiple of align.
int lstm_padded_hidden(int hiddenSize, int align);

/// Packs a cell's 4H × (I + H) row-major gate weights (gate order i, f, g, o) and its 4H
/// biases into the kernels' layout for paddedHidden rows per gate: packedWeights holds
/// (I + H) · 4 · paddedHidden floats, packedBias 4 · paddedHidden; padding rows become 0.
void pack_lstm_cell(int inputSize, int hiddenSize, int paddedHidden, const float* rowMajorWeights,
                    const float* bias, float* packedWeights, float* packedBias);

} // namespace kernels
