// What a DAW sees when it scans the built bundle: identity, factory classes, parameters.
#include "VST3TestHost.h"

#include <gtest/gtest.h>

using halvorn::testhost::builtBundle;

TEST (PluginIdentity, ScannedDescriptionCarriesNameVendorCategoryAndVersion)
{
    halvorn::testhost::VST3TestHost host;
    // Exactly one description is expected, so the bundle must expose a single effect; any extra
    // class in the scan fails here before the field checks run.
    const auto descriptions = host.describe (builtBundle());
    ASSERT_EQ (descriptions.size(), 1u);

    const auto& d = descriptions.front();
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_EQ (d.name, "HALVORN");
    EXPECT_EQ (d.manufacturerName, "Quenmar Sound");
    // A substring check rather than equality, so further subcategories joined onto "Fx" still
    // pass, and the full string is printed on failure.
    EXPECT_TRUE (d.category.contains ("Fx")) << d.category;
    EXPECT_EQ (d.version, "3.2.0");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);
}

TEST (PluginIdentity, FactoryClassIdsDeriveFromTheTwoCodes)
{
    const auto classes = halvorn::testhost::readFactoryClasses (builtBundle());

    using Id = std::array<std::uint8_t, 16>;
    // The two ids share their first four bytes and their last eight characters; only bytes four to
    // seven tell the processor from the controller.
    const Id processorId { 0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB, 'Q', 'n', 'm', 'r', 'h', 'l', 'V', '2' };
    const Id controllerId { 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD, 'Q', 'n', 'm', 'r', 'h', 'l', 'V', '2' };

    const halvorn::testhost::FactoryClass* processor = nullptr;
    const halvorn::testhost::FactoryClass* controller = nullptr;
    // If a category appears twice, the last match wins; if it never appears, the pointer stays
    // null and the assertions below stop the test before any dereference.
    for (const auto& c : classes)
    {
        if (c.category == "Audio Module Class")
            processor = &c;
        else if (c.category == "Component Controller Class")
            controller = &c;
    }

    ASSERT_NE (processor, nullptr);
    ASSERT_NE (controller, nullptr);
    EXPECT_EQ (processor->classId, processorId);
    EXPECT_EQ (controller->classId, controllerId);
    EXPECT_EQ (processor->name, "HALVORN");
}

TEST (PluginIdentity, HostSeesTheParametersInOrderAndItsOwnBypass)
{
    halvorn::testhost::VST3TestHost host;
    auto plugin = host.load (builtBundle(), 48000.0, 512);

    const char* names[] = { "Input", "Pedal A", "A Mix", "A Bypass", "Pedal B", "B Mix", "B Bypass",
                            "Gate Thresh", "Gate On", "Tight", "Tone", "Mid", "Shape", "Output",
                            "Cab On", "Cabinet", "Cab Mix" };
    const auto& params = plugin->getParameters();
    // The host lists 18 parameters: the 17 named ones, then the bypass parameter checked
    // separately at index 17.
    ASSERT_EQ (params.size(), 18);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ (params[i]->getName (100), names[i]) << "parameter " << i;

    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (params.indexOf (bypass), 17);

    EXPECT_EQ (plugin->getName(), "HALVORN");
    EXPECT_EQ (plugin->getLatencySamples(), 0);
}
