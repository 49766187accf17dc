/*
 * Opens, examines and reads a file with POSIX calls, so the kind of thing at the path is known
 * before any byte is read. The order is a non-blocking open, then fstat on that same descriptor,
 * then a bounded read loop. Each failure maps to a FileRead outcome and a reason phrased as the
 * end of a sentence about the path. The Descriptor guard closes the file on every return.
 */
#include "files/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenmar_sound
{
namespace
{
// Maps a stat mode to a sentence ending; it is called after S_ISREG has failed.
juce::String kindOf (mode_t mode)
{
    if (S_ISDIR (mode))
        return "is a folder, not a file";
    if (S_ISFIFO (mode))
        return "is a pipe, not a file";
    if (S_ISCHR (mode) || S_ISBLK (mode))
        return "is a device, not a file";
    if (S_ISSOCK (mode))
        return "is a socket, not a file";
    return "is not a regular file";
}

FileRead failed (FileRead::Outcome outcome, const juce::String& reason)
{
    return { outcome, reason };
}

// Owns the descriptor so every early return closes it; -1 means nothing was opened.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
};
} // namespace

FileRead readRegularFile (const juce::String& path, juce::int64 maxBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();
    // A relative path would resolve against the process's working directory, so it is refused, and
    // it counts as missing rather than unreadable.
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return failed (FileRead::Outcome::missing, "is not a full path");

    // O_NONBLOCK: opening a pipe with no writer, or a device, must not wait. A regular
    // file ignores the flag.
    Descriptor file;
    // The open is retried when a signal interrupts it.
    do
        file.fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0)
    {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return failed (FileRead::Outcome::missing, "does not exist");
        if (error == ELOOP)
            return failed (FileRead::Outcome::unreadable, "is a loop of symbolic links");
        if (error == EACCES || error == EPERM)
            return failed (FileRead::Outcome::unreadable, "cannot be read (permission denied)");
        return failed (FileRead::Outcome::unreadable, "cannot be opened (" + juce::String (std::strerror (error)) + ")");
    }

    // fstat runs on the open descriptor rather than on the path, so the file examined is the file
    // then read, even if the path is replaced meanwhile.
    struct stat info {};
    if (::fstat (file.fd, &info) != 0)
        return failed (FileRead::Outcome::unreadable, "cannot be examined");
    if (! S_ISREG (info.st_mode))
        return failed (FileRead::Outcome::unreadable, kindOf (info.st_mode));
    // A file is refused from its size alone: with maxBytes 64, a 65-byte file is never read.
    if ((juce::int64) info.st_size > maxBytes)
        return failed (FileRead::Outcome::tooLarge, "is " + juce::String ((juce::int64) info.st_size)
                                                        + " bytes, above the limit of " + juce::String (maxBytes));

    // Reads what fstat promised and one byte more: a file that grows meanwhile is seen,
    // never followed.
    const auto expected = (size_t) info.st_size;
    // One spare byte is allocated: if the loop fills it, the file grew, got becomes expected + 1,
    // and the check below fails.
    bytes.setSize (expected + 1);
    size_t got = 0;
    while (got < expected + 1)
    {
        const auto n = ::read (file.fd, static_cast<char*> (bytes.getData()) + got, expected + 1 - got);
        // An interrupted read is retried, and a read returning 0 is end of file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            bytes.reset();
            return failed (FileRead::Outcome::unreadable, "cannot be read (" + juce::String (std::strerror (errno)) + ")");
        }
        if (n == 0)
            break;
        got += (size_t) n;
    }
    // This check catches both a file that shrank (got below expected) and one that grew (got equal
    // to expected + 1).
    if (got != expected)
    {
        bytes.reset();
        return failed (FileRead::Outcome::unreadable, "changed while it was being read");
    }
    // Drops the spare byte so the block holds exactly the file.
    bytes.setSize (expected);
    return { FileRead::Outcome::read, {} };
}
} // namespace quenmar_sound
