/*
 * Selects the LSTM kernel table of a level, caching the active one, and pads hidden sizes and
 * repacks gate weights into the kernels' transposed, padded layout.
 */
#include "kernels/lstm_kernels.h"

#include "kernels/dispatch.h"

KERNELS_DECLARE_TABLES(kernels::LstmKernels, lstm_table)

namespace kernels
{

const LstmKernels& lstm_kernels(Isa isa)
{
  return pick(isa, baseline::lstm_table, avx2::lstm_table, avx512::lstm_table);
}

const LstmKernels& lstm_kernels()
{
  static const LstmKernels& active = lstm_kernels(active_isa());
  return active;
}

int lstm_padded_hidden(int hiddenSize, int align)
{
  // Rounds up: hiddenSize 20 with align 8 gives 27 / 8 = 3, times 8 = 24.
  return (hiddenSize + align - 1) / align * align;
}

void pack_lstm_cell(int inputSize, int hiddenSize, int paddedHidden, const float* rowMajorWeights,
                    const float* bias, float* packedWeights, float* packedBias)
{
  const long columns = static_cast<long>(inputSize) + hiddenSize;
  const long rows = 4L * paddedHidden;
  for (long i = 0; i < columns * rows; ++i)
    packedWeights[i] = 0.0f;
  for (long r = 0; r < rows; ++r)
    packedBias[r] = 0.0f;
  for (long gate = 0; gate < 4; ++gate)
    for (long k = 0; k < hiddenSize; ++k)
    {
      const long from = gate * hiddenSize + k;
      const long to = gate * paddedHidden + k;
      // Packed row j holds input j's weights for all gate rows; with H 20 and Hp 24, gate f's unit
      // k moves from row 20 + k to row 24 + k.
      for (long j = 0; j < columns; ++j)
        packedWeights[j * rows + to] = rowMajorWeights[from * columns + j];
      packedBias[to] = bias[from];
    }
}

} // namespace kernels
