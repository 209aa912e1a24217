#pragma once

#include <QString>

// Picks Qt Quick's scene graph renderer before the first window exists. The
// scenes are flat (rectangles, text, pictures, two short animations), so the
// software renderer is the default: it starts faster, takes far less memory
// and needs no working OpenGL driver (remote sessions, old PCs). OpenGL stays
// available through the environment variable VORMELPERLANE_RENDERER or the
// setting "Renderer" ("opengl" or "software"; the environment wins).
namespace RendererChoice {

enum class Renderer
{
    Software,
    OpenGL
};

struct Choice
{
    Renderer renderer = Renderer::Software;
    QString source;  // where the choice came from, for the log line
    QString refused; // a value that named no renderer, if any
};

// The choice from the environment's value and the setting's value (each
// empty when not given).
Choice choose(const QString &fromEnvironment, const QString &fromSetting);

// Reads both, applies the choice unless QT_QUICK_BACKEND already names a
// backend, and logs the renderer in use.
void apply();

} // namespace RendererChoice
