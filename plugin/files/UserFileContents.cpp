/*
 * Gets a user file's bytes by trying its embedded copy first and its path second. A read failure
 * is mapped to a ContentsOutcome from the path and the kind of failure.
 */
#include "files/UserFileContents.h"

#include "files/UserModelState.h"

namespace quenmar_sound
{
ContentsOutcome fillContents (UserModelFile& file, size_t maxEmbeddedBytes, FileReader read, juce::String& error)
{
    error = {};
    // The copy is unpacked only when no bytes are held yet. A copy that fails to unpack is
    // cleared, so the next step reads the path instead.
    if (file.bytes.getSize() == 0 && ! file.copy.isEmpty())
    {
        if (userModelState::unpack (file.copy, maxEmbeddedBytes, file.bytes))
            file.copy.checked = true; // it decoded: base64 only
        else
            file.copy = {}; // damaged: the path is the way left
    }

    if (file.bytes.getSize() == 0)
    {
        const auto result = read (file.path, file.bytes);
        if (! result.ok())
        {
            error = result.reason;
            if (file.path.isEmpty())
                return ContentsOutcome::refused;
            if (result.outcome == FileRead::Outcome::missing)
                return ContentsOutcome::missing;
            // Only a restored path naming something unreadable is kept. The same failure on a path
            // chosen now is refused.
            if (result.outcome == FileRead::Outcome::unreadable && file.fromProject)
                return ContentsOutcome::kept;
            return ContentsOutcome::refused;
        }
    }
    return ContentsOutcome::ready;
}
} // namespace quenmar_sound
