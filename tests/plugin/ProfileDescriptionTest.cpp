/*
 * Tests choosing the model description to play from a profile's JSON. A SlimmableContainer gives
 * back its submodel with the smallest numeric max_value, and that submodel takes the root's
 * sample_rate and metadata where it has none of its own. Any other document comes back unchanged.
 * The helpers build small containers whose submodels are Linear models told apart by a tag.
 */
#include "sources/ProfileDescription.h"

#include <gtest/gtest.h>

using nlohmann::json;
using quenmar_sound::chooseProfileModelDescription;

namespace
{
// maxValue is taken as json rather than a number, so malformed values such as strings can be built
// with the same helper.
json submodel (json maxValue, int tag)
{
    return { { "max_value", maxValue }, { "model", { { "architecture", "Linear" }, { "tag", tag } } } };
}

json container (json submodels)
{
    return { { "architecture", "SlimmableContainer" },
             { "sample_rate", 44100 },
             { "metadata", { { "loudness", -15.0 } } },
             { "config", { { "submodels", submodels } } } };
}
} // namespace

TEST (ProfileDescription, ContainerPlaysTheSmallestSubmodelWithTheRootsRateAndMetadata)
{
    const auto root = container ({ submodel (0.5, 1), submodel (0.25, 2), submodel (0.25, 3), submodel (1.0, 4) });
    // Values 0.5, 0.25, 0.25 and 1.0 tie at 0.25 for tags 2 and 3, so the order of the submodels
    // decides the choice.
    const auto chosen = chooseProfileModelDescription (root);
    EXPECT_EQ (chosen["tag"], 2); // the first of the tied smallest values
    EXPECT_EQ (chosen["sample_rate"], 44100);
    EXPECT_EQ (chosen["metadata"]["loudness"], -15.0);
}

TEST (ProfileDescription, SubmodelKeepsItsOwnRateAndMetadata)
{
    auto own = submodel (0.1, 7);
    own["model"]["sample_rate"] = 48000;
    own["model"]["metadata"] = { { "loudness", -20.0 } };
    // The 0.1 submodel wins over 0.9, and its own 48000 rate and -20 loudness must not be
    // overwritten by the root's 44100 and -15.
    const auto chosen = chooseProfileModelDescription (container ({ submodel (0.9, 1), own }));
    EXPECT_EQ (chosen["sample_rate"], 48000);
    EXPECT_EQ (chosen["metadata"]["loudness"], -20.0);
}

TEST (ProfileDescription, UnusableContainersAndOtherDocumentsAreTheirOwnDescription)
{
    // Each case lacks a usable submodel: a non-container, an empty list, entries that are not
    // objects or have a string max_value or a non-object model, non-array submodels, no config, a
    // non-string architecture, or a root that is not an object.
    const json cases[] = {
        { { "architecture", "WaveNet" }, { "config", json::object() } },
        container (json::array()),
        container ({ 3, "x", json::object(), { { "max_value", "0.5" }, { "model", json::object() } },
                     { { "max_value", 0.5 }, { "model", json::array() } } }),
        { { "architecture", "SlimmableContainer" }, { "config", { { "submodels", "none" } } } },
        { { "architecture", "SlimmableContainer" } },
        { { "architecture", 12 } },
        json::array ({ 1, 2 }),
        json(),
    };
    for (const auto& root : cases)
        EXPECT_EQ (chooseProfileModelDescription (root), root) << root.dump();
}

TEST (ProfileDescription, EmptyDescriptions)
{
    // Null, an empty array and an empty object count as empty; a scalar such as 0 does not.
    EXPECT_TRUE (quenmar_sound::isEmptyModelDescription (json()));
    EXPECT_TRUE (quenmar_sound::isEmptyModelDescription (json::array()));
    EXPECT_TRUE (quenmar_sound::isEmptyModelDescription (json::object()));
    EXPECT_FALSE (quenmar_sound::isEmptyModelDescription (json { { "architecture", "Linear" } }));
    EXPECT_FALSE (quenmar_sound::isEmptyModelDescription (json (0)));
}
