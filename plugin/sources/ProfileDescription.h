#pragma once

#include <nlohmann/json.hpp>

namespace quenmar_sound
{
/** The model description a profile file stands for. A "SlimmableContainer" plays its
    smallest form: the object "model" of the submodel with the smallest numeric "max_value"
    (the first one on a tie), with the root's "sample_rate" and "metadata" copied in where it
    lacks them. Any other document, or a container without a usable submodel, is itself the
    description. */
nlohmann::json chooseProfileModelDescription (const nlohmann::json& root);

/** Null, an empty array and an empty object describe no model. */
bool isEmptyModelDescription (const nlohmann::json& description) noexcept;
} // namespace quenmar_sound
