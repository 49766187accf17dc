#pragma once

// Splitting a block that is longer than a model's work areas into pieces that fit. Every
// architecture sizes its buffers for a largest block (its owner's SetMaxBufferSize or Reset,
// or kDefaultMaxBufferSize until then); a longer block is run through the same code in
// consecutive pieces, so the model keeps its history and the audio thread allocates nothing.
//
//   block:   [ piece 0 (max) | piece 1 (max) | ... | last piece (rest) ]
//
// In-place processing stays correct: piece k writes only output frames that piece k has
// already read as input.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nam
{

class BlockPieces
{
public:
  /// Sizes the per-channel pointer arrays once (loader thread).
  BlockPieces(int inputChannels, int outputChannels)
  : mInputs(static_cast<size_t>(std::max(inputChannels, 0)))
  , mOutputs(static_cast<size_t>(std::max(outputChannels, 0)))
  {
  }

  /// Calls piece(input, output, frames) once when numFrames <= maxPieceFrames, otherwise for
  /// consecutive pieces of maxPieceFrames frames (the last one shorter), with the channel
  /// pointers advanced to each piece. Audio thread: no allocation.
  template <typename Piece>
  void run(double** input, double** output, int numFrames, int maxPieceFrames, Piece&& piece)
  {
    const int pieceFrames = std::max(maxPieceFrames, 1);
    if (numFrames <= pieceFrames)
    {
      piece(input, output, numFrames);
      return;
    }
    for (int start = 0; start < numFrames; start += pieceFrames)
    {
      for (size_t c = 0; c < mInputs.size(); ++c)
        mInputs[c] = input[c] + start;
      for (size_t c = 0; c < mOutputs.size(); ++c)
        mOutputs[c] = output[c] + start;
      piece(mInputs.data(), mOutputs.data(), std::min(pieceFrames, numFrames - start));
    }
  }

private:
  std::vector<double*> mInputs;
  std::vector<double*> mOutputs;
};

} // namespace nam
