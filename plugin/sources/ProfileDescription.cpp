/*
 * Picks which part of a parsed profile file the model runtime should build, and tells when a
 * description is empty.
 */
#include "sources/ProfileDescription.h"

namespace quenmar_sound
{
nlohmann::json chooseProfileModelDescription (const nlohmann::json& root)
{
    if (! root.is_object())
        return root;
    const auto architecture = root.find ("architecture");
    if (architecture == root.end() || ! architecture->is_string() || *architecture != "SlimmableContainer")
        return root;

    const auto config = root.find ("config");
    if (config == root.end() || ! config->is_object())
        return root;
    const auto submodels = config->find ("submodels");
    if (submodels == config->end() || ! submodels->is_array() || submodels->empty())
        return root;

    const nlohmann::json* chosen = nullptr;
    double smallest = 0.0;
    // Entries that are not objects, or that lack a numeric max_value or an object model, are
    // skipped; with max_values 1.0, 0.5, 0.5 the second entry wins.
    for (const auto& element : *submodels)
    {
        if (! element.is_object())
            continue;
        const auto maxValue = element.find ("max_value");
        const auto model = element.find ("model");
        if (maxValue == element.end() || ! maxValue->is_number() || model == element.end() || ! model->is_object())
            continue;
        const double value = maxValue->get<double>();
        if (chosen == nullptr || value < smallest) // strictly smaller: the earlier one wins a tie
        {
            chosen = &*model;
            smallest = value;
        }
    }

    if (chosen == nullptr)
        return root;

    // Copied so the root's keys can be added without touching the root; a key the submodel already
    // has is kept.
    nlohmann::json description = *chosen;
    for (const char* key : { "sample_rate", "metadata" })
        if (! description.contains (key) && root.contains (key))
            description[key] = root[key];
    return description;
}

bool isEmptyModelDescription (const nlohmann::json& description) noexcept
{
    // Only null, [] and {} count as empty; 0, false or an empty string does not.
    return description.is_null() || ((description.is_array() || description.is_object()) && description.empty());
}
} // namespace quenmar_sound
