/*
 * Reads a single LV2 bundle with lilv in a private world, so only that bundle's data is loaded. It
 * checks for a manifest, requires exactly one plug-in, and records that plug-in's URI, its library
 * path, and the scale points of each writable property whose URI begins with the plug-in URI
 * followed by ":". The deleters tie lilv's world, nodes and node lists to unique_ptr, so each one
 * is freed on every return and throw.
 */
#include "Lv2Bundle.h"

#include <lilv/lilv.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace halvorn::testhost
{
namespace
{
struct WorldDeleter { void operator() (LilvWorld* w) const noexcept { lilv_world_free (w); } };
struct NodeDeleter { void operator() (LilvNode* n) const noexcept { lilv_node_free (n); } };
struct NodesDeleter { void operator() (LilvNodes* n) const noexcept { lilv_nodes_free (n); } };
using Node = std::unique_ptr<LilvNode, NodeDeleter>;
using Nodes = std::unique_ptr<LilvNodes, NodesDeleter>;

Node uri (LilvWorld* world, const char* text) { return Node (lilv_new_uri (world, text)); }
} // namespace

bool isLv2Bundle (const juce::File& bundle)
{
    return bundle.hasFileExtension (".lv2");
}

Lv2BundleInfo readLv2Bundle (const juce::File& bundle)
{
    const auto where = bundle.getFullPathName().toStdString();
    // Checked before lilv runs, so a folder without a manifest gets this message instead of "found
    // 0".
    if (! bundle.getChildFile ("manifest.ttl").existsAsFile())
        throw std::runtime_error ("not an LV2 bundle (no manifest.ttl): " + where);

    std::unique_ptr<LilvWorld, WorldDeleter> world (lilv_world_new());
    // The trailing separator makes the file URI name the folder as a directory, which is the form
    // lilv's bundle URIs take.
    const auto folder = juce::File::addTrailingSeparator (bundle.getFullPathName());
    Node bundleUri (lilv_new_file_uri (world.get(), nullptr, folder.toRawUTF8()));
    lilv_world_load_bundle (world.get(), bundleUri.get());

    const LilvPlugins* plugins = lilv_world_get_all_plugins (world.get());
    // Zero plug-ins and several plug-ins both throw; the message gives the count.
    if (lilv_plugins_size (plugins) != 1)
        throw std::runtime_error ("expected one LV2 plug-in in " + where + ", found "
                                  + std::to_string (lilv_plugins_size (plugins)));
    const LilvPlugin* plugin = lilv_plugins_get (plugins, lilv_plugins_begin (plugins));

    Lv2BundleInfo info;
    info.pluginUri = lilv_node_as_uri (lilv_plugin_get_uri (plugin));
    // When the library URI does not parse to a path, binary stays a default juce::File; the parsed
    // string belongs to lilv and is released with lilv_free.
    if (auto* path = lilv_file_uri_parse (lilv_node_as_uri (lilv_plugin_get_library_uri (plugin)), nullptr))
    {
        info.binary = juce::File (juce::CharPointer_UTF8 (path));
        lilv_free (path);
    }

    // The plug-in's parameters are the properties it declares writable (patch:writable).
    lilv_world_load_resource (world.get(), lilv_plugin_get_uri (plugin));
    const auto writable = uri (world.get(), "http://lv2plug.in/ns/ext/patch#writable");
    const auto scalePoint = uri (world.get(), "http://lv2plug.in/ns/lv2core#scalePoint");
    const auto label = uri (world.get(), "http://www.w3.org/2000/01/rdf-schema#label");
    const auto value = uri (world.get(), "http://www.w3.org/1999/02/22-rdf-syntax-ns#value");
    const auto prefix = info.pluginUri + ":";

    Nodes properties (lilv_world_find_nodes (world.get(), lilv_plugin_get_uri (plugin), writable.get(), nullptr));
    LILV_FOREACH (nodes, i, properties.get())
    {
        const auto* property = lilv_nodes_get (properties.get(), i);
        const std::string propertyUri = lilv_node_as_uri (property);
        // rfind at position 0 is a starts-with test: properties outside the plug-in's URI space
        // are skipped, and the remainder after the prefix becomes the map key.
        if (propertyUri.rfind (prefix, 0) != 0)
            continue;

        std::vector<Lv2ScalePoint> points;
        Nodes found (lilv_world_find_nodes (world.get(), property, scalePoint.get(), nullptr));
        LILV_FOREACH (nodes, j, found.get())
        {
            const auto* point = lilv_nodes_get (found.get(), j);
            Node text (lilv_world_get (world.get(), point, label.get(), nullptr));
            Node number (lilv_world_get (world.get(), point, value.get(), nullptr));
            // Points without a label, without a value, or with a non-string label are dropped.
            if (text != nullptr && number != nullptr && lilv_node_is_string (text.get()))
                points.push_back ({ lilv_node_as_string (text.get()), lilv_node_as_float (number.get()) });
        }
        // std::sort is not stable, so points that share a value keep no defined order.
        std::sort (points.begin(), points.end(), [] (const auto& a, const auto& b) { return a.value < b.value; });
        // A property whose points were all dropped gets no map entry.
        if (! points.empty())
            info.scalePoints[propertyUri.substr (prefix.size())] = std::move (points);
    }
    return info;
}
} // namespace halvorn::testhost
