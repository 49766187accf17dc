#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace juce
{
// The Linux message loop's single step, as JUCE's own plug-in message thread uses it; the
// modal-loop helpers are compiled out in this build.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
// Xlib's default error handler ends the process. A bare virtual display has no window
// manager, so some window-manager atoms do not exist and JUCE's window set-up draws a
// harmless BadAtom error. JUCE installs a quiet handler only inside a JUCE application;
// a host does the same for its plug-ins. These tests are neither, so they install one.
struct QuietXErrors
{
    QuietXErrors()
    {
        if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL))
        {
            using Handler = int (*) (void*, void*);
            using SetHandler = Handler (*) (Handler);
            if (auto set = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
                set ([] (void*, void*) { return 0; });
        }
    }
} quietXErrors;
} // namespace

namespace editor_test
{
EditorFixture::EditorFixture()
    : editor (dynamic_cast<VexholmAudioProcessorEditor*> (processor.createEditorIfNeeded()))
{
    // A host shows the editor it creates; hit-testing only finds visible components.
    editor->setVisible (true);
}

EditorFixture::~EditorFixture()
{
    editor.reset();
}

juce::Component* clickAt (juce::Component& root, juce::Point<int> point)
{
    auto* target = root.getComponentAt (point);
    if (target == nullptr)
        return nullptr;

    const auto local = target->getLocalPoint (&root, point).toFloat();
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent down (source, local, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                 juce::MouseInputSource::defaultTiltY, target, target, now, local, now, 1, false);
    const juce::MouseEvent up (source, local, juce::ModifierKeys(), juce::MouseInputSource::defaultPressure,
                               juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                               juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, target,
                               target, now, local, now, 1, false);

    juce::Component::SafePointer<juce::Component> safe (target);
    target->mouseDown (down);
    if (safe != nullptr)
        target->mouseUp (up);
    return target;
}

void pumpMessages (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (ms);
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (2);
}

juce::Image render (juce::Component& c)
{
    juce::Image image (juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g (image);
    c.paintEntireComponent (g, true);
    return image;
}

float normalised (VexholmAudioProcessor& p, const char* id)
{
    return p.getParameters().getParameter (id)->getValue();
}

void setNormalised (VexholmAudioProcessor& p, const char* id, float value)
{
    auto* parameter = p.getParameters().getParameter (id);
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (value);
    parameter->endChangeGesture();
}

juce::Image saveShot (juce::Component& editor, const juce::String& name)
{
    editor.setSize (1000, 800);
    editor.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor.setTopLeftPosition (20, 20);
    editor.setVisible (true);
    pumpMessages (300);
    EXPECT_NE (editor.getPeer(), nullptr);
    const auto shot = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots");
    EXPECT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile (name);
    file.deleteFile();
    {
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk());
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (shot, out));
    }
    EXPECT_TRUE (juce::ImageFileFormat::loadFrom (file).isValid());
    editor.removeFromDesktop();
    return shot;
}
} // namespace editor_test
