#include "VST3TestHost.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>
#include <stdexcept>

namespace halvorn::testhost
{
juce::File builtBundle()
{
    // HALVORN_VST3_MODULE is .../HALVORN.vst3/Contents/<arch>-linux/HALVORN.so.
    return juce::File (HALVORN_VST3_MODULE).getParentDirectory().getParentDirectory().getParentDirectory();
}

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

namespace
{
juce::File moduleFileOf (const juce::File& bundle)
{
    const auto archDir = bundle.getChildFile ("Contents").getChildFile ("x86_64-linux");
    return archDir.getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

std::string fixedString (const char* chars, size_t capacity)
{
    size_t n = 0;
    while (n < capacity && chars[n] != '\0')
        ++n;
    return std::string (chars, n);
}
} // namespace

std::vector<FactoryClass> readFactoryClasses (const juce::File& bundle)
{
    const auto module = moduleFileOf (bundle);
    void* handle = dlopen (module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw std::runtime_error (std::string ("cannot load module: ") + dlerror());

    using EntryFn = bool (*) (void*);
    using ExitFn = bool (*)();
    using FactoryFn = Steinberg::IPluginFactory* (*)();

    auto entry = reinterpret_cast<EntryFn> (dlsym (handle, "ModuleEntry"));
    auto exitFn = reinterpret_cast<ExitFn> (dlsym (handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFn> (dlsym (handle, "GetPluginFactory"));

    std::vector<FactoryClass> classes;
    std::string error;

    if (entry == nullptr || exitFn == nullptr || getFactory == nullptr)
        error = "module lacks ModuleEntry, ModuleExit or GetPluginFactory";
    else if (! entry (handle))
        error = "ModuleEntry failed";
    else
    {
        if (auto* factory = getFactory())
        {
            for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
            {
                Steinberg::PClassInfo info {};
                if (factory->getClassInfo (i, &info) != Steinberg::kResultOk)
                    continue;

                FactoryClass c;
                for (size_t b = 0; b < 16; ++b)
                    c.classId[b] = static_cast<std::uint8_t> (info.cid[b]);
                c.category = fixedString (info.category, sizeof (info.category));
                c.name = fixedString (info.name, sizeof (info.name));
                classes.push_back (std::move (c));
            }
            factory->release();
        }
        else
        {
            error = "GetPluginFactory returned null";
        }
        exitFn();
    }

    dlclose (handle);

    if (! error.empty())
        throw std::runtime_error (error);
    return classes;
}

juce::MemoryBlock getComponentState (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock hostState, component;
    plugin.getStateInformation (hostState);
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        if (auto* element = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (element->getAllSubText());
    return component;
}

void setComponentState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (xml == nullptr)
        xml = std::make_unique<juce::XmlElement> ("VST3PluginState");
    xml->deleteAllChildElementsWithTagName ("IComponent");
    xml->deleteAllChildElementsWithTagName ("IEditController");
    xml->createNewChildElement ("IComponent")->addTextElement (state.toBase64Encoding());
    juce::AudioProcessor::copyXmlToBinary (*xml, hostState);
    plugin.setStateInformation (hostState.getData(), (int) hostState.getSize());
}

VST3TestHost::VST3TestHost()
{
    formatManager.addFormat (new juce::VST3PluginFormat());
}

std::vector<juce::PluginDescription> VST3TestHost::describe (const juce::File& bundle)
{
    juce::OwnedArray<juce::PluginDescription> found;
    for (auto* format : formatManager.getFormats())
        format->findAllTypesForFile (found, bundle.getFullPathName());

    std::vector<juce::PluginDescription> result;
    for (auto* d : found)
        result.push_back (*d);
    return result;
}

std::unique_ptr<juce::AudioPluginInstance> VST3TestHost::load (const juce::File& bundle, double sampleRate, int blockSize)
{
    const auto descriptions = describe (bundle);
    if (descriptions.empty())
        throw std::runtime_error ("no VST3 plug-in found in " + bundle.getFullPathName().toStdString());

    juce::String error;
    auto instance = formatManager.createPluginInstance (descriptions.front(), sampleRate, blockSize, error);
    if (instance == nullptr)
        throw std::runtime_error ("cannot instantiate plug-in: " + error.toStdString());
    return instance;
}
} // namespace halvorn::testhost
