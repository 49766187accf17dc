// The Standalone app on a virtual display with no audio hardware: it starts, shows the
// editor in its window, and quits cleanly with status 0 on Ctrl-C. Its screenshot lands in screenshots/ in the working directory.
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// A window listed by XQueryTree may be gone by the time it is asked about (another client on
// the display, or one of the app's own short-lived windows): that error is skipped, not fatal
// (Xlib's default handler exits, leaving the app running).
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

// The app is the only client on the virtual display: its window is the largest viewable
// top-level window.
Window findAppWindow (Display* display)
{
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    long largestArea = 0;
    if (XQueryTree (display, DefaultRootWindow (display), &rootReturn, &parent, &children, &count) == 0)
        return 0;
    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable
            && attributes.width > 200 && (long) attributes.width * attributes.height > largestArea)
        {
            largestArea = (long) attributes.width * attributes.height;
            found = children[i];
        }
    }
    if (children != nullptr)
        XFree (children);
    return found;
}

juce::Image grab (Display* display, Window window)
{
    XWindowAttributes attributes {};
    XGetWindowAttributes (display, window, &attributes);
    XImage* shot = XGetImage (display, window, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height, AllPlanes, ZPixmap);
    if (shot == nullptr)
        return {};
    juce::Image image (juce::Image::RGB, attributes.width, attributes.height, false);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
        {
            const auto p = XGetPixel (shot, x, y);
            image.setPixelAt (x, y, juce::Colour ((juce::uint8) ((p >> 16) & 0xff), (juce::uint8) ((p >> 8) & 0xff), (juce::uint8) (p & 0xff)));
        }
    XDestroyImage (shot);
    return image;
}
} // namespace

TEST (Standalone, StartsWithoutAudioHardwareShowsTheEditorAndQuitsCleanly)
{
    Display* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "needs an X display (run under xvfb-run)";
    XSetErrorHandler (ignoreXErrors);

    const pid_t pid = fork();
    if (pid == 0)
    {
        execl (HALVORN_STANDALONE, HALVORN_STANDALONE, (char*) nullptr);
        _exit (127);
    }
    // A failed assertion returns early: the app must not outlive the test (it would hold the
    // test's output open until the test command's timeout).
    struct Reaper
    {
        pid_t pid;
        bool reaped = false;
        ~Reaper()
        {
            if (! reaped)
            {
                kill (pid, SIGKILL);
                waitpid (pid, nullptr, 0);
            }
        }
    } reaper { pid };

    // Wait (bounded) for the app's window; the verdict is whether it appears, not how fast.
    Window window = 0;
    for (int attempt = 0; attempt < 300 && window == 0; ++attempt)
    {
        int status = 0;
        ASSERT_EQ (waitpid (pid, &status, WNOHANG), 0) << "the app exited during start-up";
        usleep (100 * 1000);
        window = findAppWindow (display);
    }
    ASSERT_NE (window, 0u) << "no window of the app appeared";
    usleep (1500 * 1000); // let the editor paint its first frames

    const auto image = grab (display, window);
    ASSERT_TRUE (image.isValid());
    // A painted editor, not an empty window: many distinct colours.
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 7)
        for (int x = 0; x < image.getWidth(); x += 7)
            colours.insert (image.getPixelAt (x, y).getARGB());
    EXPECT_GT (colours.size(), 50u);
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots");
    folder.createDirectory();
    juce::FileOutputStream stream (folder.getChildFile ("standalone.png"));
    stream.setPosition (0);
    stream.truncate();
    juce::PNGImageFormat().writeImageToStream (image, stream);

    // Ctrl-C: the app's message loop turns it into its own quit request.
    kill (pid, SIGINT);

    int status = 0;
    pid_t done = 0;
    for (int attempt = 0; attempt < 300 && done == 0; ++attempt)
    {
        usleep (100 * 1000);
        done = waitpid (pid, &status, WNOHANG);
    }
    if (done == 0)
        FAIL() << "the app did not quit after Ctrl-C";
    reaper.reaped = true;
    EXPECT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);
    XCloseDisplay (display);
}
