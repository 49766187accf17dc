// setStateInformation on arbitrary bytes, as a damaged project or a confused host may hand
// them over. The first byte chooses the form: odd, the rest goes in as it is (the binary
// header check sees it); even, the rest is taken as XML text and wrapped in a valid header,
// so mutations reach the XML reader and the parameter tree. Restoring never crashes, and
// afterwards every parameter holds a finite value inside its range. A state that names a
// user model file or a cabinet IR file (embedded bytes, or a path, which may name a device or
// a folder) is also prepared, which builds the file's models or response under their limits,
// and run for a block; saved again, its text never holds a character reference, which the
// reader would refuse.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "processor/PluginProcessor.h"

namespace
{
VexholmAudioProcessor* processor = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Both live until the process ends and are never destroyed: libFuzzer leaves through
  // exit(), where tearing JUCE down behind a live processor is not a meaningful test.
  static auto* juceRuntime = new juce::ScopedJuceInitialiser_GUI();
  (void) juceRuntime;
  // One processor for the whole run: restoring over whatever the last input left is part
  // of what is tested, and construction (parameters, loader thread) would dominate.
  processor = new VexholmAudioProcessor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
  {
    processor->setStateInformation(nullptr, 0);
    return 0;
  }
  if ((data[0] & 1) != 0)
  {
    processor->setStateInformation(data + 1, static_cast<int>(size - 1));
  }
  else
  {
    // The binary XML form: magic, text length (without the zero), the text, a zero.
    juce::MemoryBlock blob;
    const auto textSize = static_cast<uint32_t>(size - 1);
    blob.append("VC2!", 4);
    for (int shift = 0; shift < 32; shift += 8)
    {
      const char byte = static_cast<char>(textSize >> shift);
      blob.append(&byte, 1);
    }
    blob.append(data + 1, size - 1);
    blob.append("", 1);
    processor->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
  }

  for (auto* parameter : static_cast<juce::AudioProcessor*>(processor)->getParameters())
  {
    const float normalised = parameter->getValue();
    if (!std::isfinite(normalised) || normalised < 0.0f || normalised > 1.0f)
      std::abort();
  }

  if (processor->getPedalDisplay(0).userFile || processor->getPedalDisplay(1).userFile
      || processor->getCabinetDisplay().userFile)
  {
    processor->prepareToPlay(48000.0, 64);
    juce::AudioBuffer<float> buffer(2, 64);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 64; ++i)
        buffer.setSample(ch, i, 0.25f * std::sin(0.1f * static_cast<float>(i)));
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 64; ++i)
        if (!std::isfinite(buffer.getSample(ch, i)))
          std::abort();
    processor->releaseResources();

    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    const auto* text = static_cast<const char*>(saved.getData());
    if (std::string_view(text, saved.getSize()).find("&#") != std::string_view::npos)
      std::abort();
    // The next input starts from pedals and a cabinet that play their built-in choices.
    processor->useBuiltInProfile(0);
    processor->useBuiltInProfile(1);
    processor->useBuiltInCabinet();
  }
  return 0;
}
