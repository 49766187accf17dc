// The Standalone app on a virtual display with no audio hardware: it starts, shows the
// editor in its window, and quits cleanly when the window is closed the way a window
// manager closes it. Its screenshot lands in screenshots/ in the working directory.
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
Window findWindowNamed (Display* display, Window root, const std::string& name)
{
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree (display, root, &rootReturn, &parent, &children, &count) == 0)
        return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
    {
        char* title = nullptr;
        XWindowAttributes attributes {};
        if (XFetchName (display, children[i], &title) != 0 && title != nullptr)
        {
            if (name == title && XGetWindowAttributes (display, children[i], &attributes) != 0
                && attributes.map_state == IsViewable && attributes.width > 200)
                found = children[i];
            XFree (title);
        }
        if (found == 0)
            found = findWindowNamed (display, children[i], name);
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

    const pid_t pid = fork();
    if (pid == 0)
    {
        execl (HALVORN_STANDALONE, HALVORN_STANDALONE, (char*) nullptr);
        _exit (127);
    }

    // Wait (bounded) for the app's window; the verdict is whether it appears, not how fast.
    Window window = 0;
    for (int attempt = 0; attempt < 300 && window == 0; ++attempt)
    {
        int status = 0;
        ASSERT_EQ (waitpid (pid, &status, WNOHANG), 0) << "the app exited during start-up";
        usleep (100 * 1000);
        window = findWindowNamed (display, DefaultRootWindow (display), "HALVORN");
    }
    ASSERT_NE (window, 0u) << "no HALVORN window appeared";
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

    // Close as a window manager does: WM_DELETE_WINDOW.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (display, window, False, NoEventMask, &event);
    XFlush (display);

    int status = 0;
    pid_t done = 0;
    for (int attempt = 0; attempt < 300 && done == 0; ++attempt)
    {
        usleep (100 * 1000);
        done = waitpid (pid, &status, WNOHANG);
    }
    if (done == 0)
    {
        kill (pid, SIGKILL);
        waitpid (pid, &status, 0);
        FAIL() << "the app did not quit after its window was closed";
    }
    EXPECT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);
    XCloseDisplay (display);
}
