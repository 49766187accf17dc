/*
 * Helpers for tests and the command line, plus VST3TestHost. builtBundle and builtLv2Bundle find
 * the build outputs from compile-time paths. readFactoryClasses opens a VST3 module directly with
 * dlopen, bypassing JUCE. getComponentState and setComponentState reach the IComponent child
 * inside JUCE's hosted VST3 state XML. VST3TestHost owns a format manager that holds VST3 from
 * construction and adds LV2 on first use, while HOME is hidden. describe chooses the route by the
 * bundle's extension. load instantiates the first description and, for LV2, uses /proc/self/maps
 * to confirm that the named bundle's binary was the one loaded.
 */
#include "VST3TestHost.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace halvorn::testhost
{
// Three parents climb from the .so through <arch>-linux and Contents to the .vst3 folder.
juce::File builtBundle()
{
    // HALVORN_VST3_MODULE is .../HALVORN.vst3/Contents/<arch>-linux/HALVORN.so.
    return juce::File (HALVORN_VST3_MODULE).getParentDirectory().getParentDirectory().getParentDirectory();
}

juce::File builtLv2Bundle()
{
    return juce::File (HALVORN_LV2_BUNDLE);
}

void pumpMessages (int milliseconds)
{
    // Dispatches on the calling thread, so it must be called from the message thread.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

namespace
{
juce::File moduleFileOf (const juce::File& bundle)
{
    // Only the x86_64-linux folder is searched, and the .so is named after the bundle without its
    // extension.
    const auto archDir = bundle.getChildFile ("Contents").getChildFile ("x86_64-linux");
    return archDir.getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

// VST3 class info fields are fixed char arrays that need no terminating zero when full, so reading
// stops at the first zero or at capacity.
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
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here; RTLD_LOCAL keeps
    // the module's symbols out of the process's global namespace.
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

    // Errors are recorded instead of thrown, so dlclose runs on every path; ModuleExit is called
    // only after ModuleEntry succeeded.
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
                // A class whose info cannot be read is skipped and does not stop the scan.
                if (factory->getClassInfo (i, &info) != Steinberg::kResultOk)
                    continue;

                FactoryClass c;
                for (size_t b = 0; b < 16; ++b)
                    c.classId[b] = static_cast<std::uint8_t> (info.cid[b]);
                c.category = fixedString (info.category, sizeof (info.category));
                c.name = fixedString (info.name, sizeof (info.name));
                classes.push_back (std::move (c));
            }
            // The factory reference is released before ModuleExit runs.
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
    // If the host state does not parse, or has no IComponent child, the returned block stays
    // empty.
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        if (auto* element = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (element->getAllSubText());
    return component;
}

void setComponentState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);
    // Starting from the current host state keeps its other children. If that state does not parse,
    // a fresh VST3PluginState root is used instead.
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (xml == nullptr)
        xml = std::make_unique<juce::XmlElement> ("VST3PluginState");
    xml->deleteAllChildElementsWithTagName ("IComponent");
    // Dropping IEditController means the new component state is the only plug-in state in what
    // gets restored.
    xml->deleteAllChildElementsWithTagName ("IEditController");
    xml->createNewChildElement ("IComponent")->addTextElement (state.toBase64Encoding());
    juce::AudioProcessor::copyXmlToBinary (*xml, hostState);
    plugin.setStateInformation (hostState.getData(), (int) hostState.getSize());
}

VST3TestHost::VST3TestHost()
{
    formatManager.addFormat (new juce::VST3PluginFormat());
}

namespace
{
/** HOME points nowhere for its lifetime. JUCE's LV2 hosting loads every bundle of ~/.lv2 and
    the system folders when it is created, and where two bundles publish one URI the first
    loaded wins: an installed copy would be hosted in place of the bundle a user names. With
    ~/.lv2 out of sight only the named bundle's folder (and the system's) is searched. The
    environment is changed while no other thread of this host reads it (the format is
    created before any plug-in runs). */
class ScopedHomeOutOfSight
{
public:
    ScopedHomeOutOfSight()
    {
        // saved stays empty when HOME was unset, so the destructor unsets it again instead of
        // setting it to an empty string.
        if (const char* home = std::getenv ("HOME"))
            saved = home;
        ::setenv ("HOME", "/nonexistent/halvorn-host-home", 1);
    }
    ~ScopedHomeOutOfSight()
    {
        if (saved.has_value())
            ::setenv ("HOME", saved->c_str(), 1);
        else
            ::unsetenv ("HOME");
    }
    // Copying is deleted so that HOME is restored exactly once.
    ScopedHomeOutOfSight (const ScopedHomeOutOfSight&) = delete;
    ScopedHomeOutOfSight& operator= (const ScopedHomeOutOfSight&) = delete;

private:
    std::optional<std::string> saved;
};
} // namespace

juce::AudioPluginFormat& VST3TestHost::lv2Format()
{
    if (lv2 == nullptr)
    {
        {
            // The inner scope restores HOME right after construction, where the format's folder
            // scan happens, and before anything else runs.
            const ScopedHomeOutOfSight noUserBundles;
            lv2 = new juce::LV2PluginFormat();
        }
        // From here formatManager owns the format; lv2 stays only as a pointer to it.
        formatManager.addFormat (lv2);
    }
    return *lv2;
}

namespace
{
std::vector<juce::PluginDescription> descriptionsOf (const juce::OwnedArray<juce::PluginDescription>& found)
{
    std::vector<juce::PluginDescription> result;
    // The descriptions are copied, because the OwnedArray deletes its own elements.
    for (auto* d : found)
        result.push_back (*d);
    return result;
}

/** True when the shared object `binary` is mapped into this process. /proc/self/maps names
    files by their canonical paths: every symbolic link on the way is resolved first. */
bool isMapped (const juce::File& binary)
{
    std::error_code error;
    // weakly_canonical resolves links on the part of the path that exists; if it fails, the file's
    // link target is used instead.
    const auto canonical = std::filesystem::weakly_canonical (binary.getFullPathName().toStdString(), error);
    const auto wanted = error ? binary.getLinkedTarget().getFullPathName().toStdString() : canonical.string();
    std::ifstream maps ("/proc/self/maps");
    for (std::string line; std::getline (maps, line);)
        if (line.size() >= wanted.size() && line.compare (line.size() - wanted.size(), wanted.size(), wanted) == 0)
            return true;
    return false;
}
} // namespace

std::vector<juce::PluginDescription> VST3TestHost::describe (const juce::File& bundle)
{
    if (isLv2Bundle (bundle))
        return describeLv2 (bundle, readLv2Bundle (bundle));

    juce::OwnedArray<juce::PluginDescription> found;
    // Once the LV2 format has been added it is skipped here; .lv2 bundles go through describeLv2.
    for (auto* format : formatManager.getFormats())
        if (format != lv2)
            format->findAllTypesForFile (found, bundle.getFullPathName());
    return descriptionsOf (found);
}

std::vector<juce::PluginDescription> VST3TestHost::describeLv2 (const juce::File& bundle, const Lv2BundleInfo& info)
{
    // JUCE's LV2 hosting finds plug-ins by URI among the bundles of its search folders.
    juce::OwnedArray<juce::PluginDescription> found;
    auto& format = lv2Format();
    // Adds the bundle's parent folder to the search and then looks up the plug-in by its URI
    // rather than by a file path.
    format.searchPathsForPlugins (juce::FileSearchPath (bundle.getParentDirectory().getFullPathName()), false, false);
    format.findAllTypesForFile (found, info.pluginUri);
    return descriptionsOf (found);
}

std::unique_ptr<juce::AudioPluginInstance> VST3TestHost::load (const juce::File& bundle, double sampleRate, int blockSize)
{
    const bool isLv2 = isLv2Bundle (bundle);
    // A malformed LV2 bundle throws from readLv2Bundle before any format is created.
    const auto lv2Info = isLv2 ? std::optional<Lv2BundleInfo> (readLv2Bundle (bundle)) : std::nullopt;
    const auto descriptions = isLv2 ? describeLv2 (bundle, *lv2Info) : describe (bundle);
    if (descriptions.empty())
        throw std::runtime_error (std::string ("no ") + (isLv2 ? "LV2" : "VST3") + " plug-in found in "
                                  + bundle.getFullPathName().toStdString());

    juce::String error;
    // Only the first description is instantiated.
    auto instance = formatManager.createPluginInstance (descriptions.front(), sampleRate, blockSize, error);
    if (instance == nullptr)
        throw std::runtime_error ("cannot instantiate plug-in: " + error.toStdString());

    if (lv2Info.has_value())
    {
        const auto& info = *lv2Info;
        // Checked after instantiation, because the library is only mapped once the plug-in is
        // loaded; if it throws, the instance is destroyed on the way out.
        if (! isMapped (info.binary))
            throw std::runtime_error ("another bundle of <" + info.pluginUri + "> (in ~/.lv2 or /usr/lib/lv2) takes "
                                      "precedence over " + bundle.getFullPathName().toStdString()
                                      + "; remove it or pass that bundle");
    }
    return instance;
}
} // namespace halvorn::testhost
