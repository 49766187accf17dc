#include "PluginProcessor.h"

juce::StringArray VexholmAudioProcessor::getProfileNames()
{
    return { "Brinefall",  "Cinderhelm", "Corvane",     "Driftholm",  "Duskmere",
             "Emberline",  "Fenwarden",  "Gallowmere",  "Hollowpine", "Ironmarsh",
             "Kestrelmoor", "Lanternfell", "Nettlecairn", "Oakenrift", "Quarrystone",
             "Sablecrest", "Thistlegard", "Umberhall",  "Vesperlock", "Yarrowdeep" };
}

void VexholmAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    const int index = choiceIndex (newValue);

    if (parameterID == "pedalAProfile")
        requestedProfileA.store (index);
    else if (parameterID == "pedalBProfile")
        requestedProfileB.store (index);
}

void VexholmAudioProcessor::run()
{
    // Model building joins this thread with the profile loading; until then it only
    // sleeps until it is woken or asked to exit.
    while (! threadShouldExit())
        wait (-1);
}
