/*
 * A file is written through a hidden, uniquely named temporary file in the destination's
 * directory, and commit() renames it over the destination. Until commit() succeeds, the destructor
 * deletes the temporary file. A SIGINT or SIGTERM handler also removes it, through the shared
 * pendingPath, and exits.
 */
#include "AtomicOutputFile.h"

#include "CliError.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace halvorn::cli
{
namespace
{
// The path the signal handler removes; empty when no temporary file exists. Written only
// with the signals blocked, read only by the handler.
char pendingPath[4096] = {};

// Calls only unlink and _exit, both async-signal-safe. The exit status is 128 plus the signal
// number: SIGINT (2) gives 130.
extern "C" void removePendingAndExit (int signalNumber)
{
    if (pendingPath[0] != '\0')
        ::unlink (pendingPath);
    ::_exit (128 + signalNumber);
}

// Blocking the signals during the copy keeps the handler from reading a half-written path. The
// last byte is never written, so it stays zero and longer paths are cut short.
void setPendingPath (const char* path)
{
    sigset_t blocked, previous;
    sigemptyset (&blocked);
    sigaddset (&blocked, SIGINT);
    sigaddset (&blocked, SIGTERM);
    sigprocmask (SIG_BLOCK, &blocked, &previous);
    std::strncpy (pendingPath, path, sizeof (pendingPath) - 1);
    sigprocmask (SIG_SETMASK, &previous, nullptr);
}

void installHandlers()
{
    struct sigaction action {};
    action.sa_handler = removePendingAndExit;
    sigemptyset (&action.sa_mask);
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGTERM, &action, nullptr);
}
} // namespace

AtomicOutputFile::AtomicOutputFile (const juce::File& destinationFile) : destination (destinationFile)
{
    const auto directory = destination.getParentDirectory();
    const auto where = destination.getFullPathName().toStdString();
    if (! directory.isDirectory())
        throw failure ("cannot write output " + where + ": directory does not exist");
    if (destination.isDirectory())
        throw failure ("cannot write output " + where + ": is a directory");

    installHandlers();
    // Up to 100 random names such as ".take.wav.partial-1a2b3c" are tried. Only EEXIST leads to
    // another try.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto candidate = directory.getChildFile ("." + destination.getFileName() + ".partial-"
                                                       + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()));
        // O_EXCL: never reuse or follow a file that someone else put there.
        setPendingPath (candidate.getFullPathName().toRawUTF8());
        // The path is registered before open, so a signal arriving just after creation still
        // removes the file.
        const int fd = ::open (candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0)
        {
            ::close (fd);
            temporary = candidate;
            return;
        }
        // errno is saved first because setPendingPath calls sigprocmask before it is read.
        const int error = errno;
        setPendingPath ("");
        if (error != EEXIST)
            throw failure ("cannot write output " + where + ": " + std::strerror (error));
    }
    throw failure ("cannot write output " + where + ": no free temporary name");
}

AtomicOutputFile::~AtomicOutputFile()
{
    if (! committed && temporary != juce::File())
        ::unlink (temporary.getFullPathName().toRawUTF8());
    setPendingPath ("");
}

void AtomicOutputFile::commit()
{
    // The rename stays within one directory and replaces the destination in a single step. If it
    // fails, the temporary file remains and the destructor removes it.
    if (std::rename (temporary.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
        throw failure ("cannot write output " + destination.getFullPathName().toStdString() + ": "
                       + std::strerror (errno));
    committed = true;
    setPendingPath ("");
}
} // namespace halvorn::cli
