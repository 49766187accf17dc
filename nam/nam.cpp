// The model runtime library. Its units (model base, loading, registry, activations,
// convolutions and the architectures) are added to nam/CMakeLists.txt as they land.
namespace nam
{
}
