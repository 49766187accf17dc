// The conditioning DSP library (noise gate and its base class) is added to
// conditioning/CMakeLists.txt as it lands.
namespace dsp
{
}
