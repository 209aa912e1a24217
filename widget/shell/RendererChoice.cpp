/*
 * Decides which scene graph backend Qt Quick draws with and requests it through a static call that
 * must come before the first QQuickWindow is constructed. apply() gathers the inputs, makes the
 * request and logs, while choose() works on its arguments alone and reads no environment or
 * settings. The result travels in a Choice, which also carries a rejected value for the warning.
 */
#include "shell/RendererChoice.h"

#include <QLoggingCategory>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSettings>

Q_LOGGING_CATEGORY(lcRenderer, "perlane.renderer")

namespace RendererChoice {

namespace {

const QString environmentName = QStringLiteral("VORMELPERLANE_RENDERER");
const QString settingName = QStringLiteral("Renderer");

bool parse(const QString &value, Renderer *renderer)
{
    // Case and surrounding blanks do not matter. On failure the caller's renderer is left
    // untouched, which is how choose() keeps its software default.
    const QString name = value.trimmed().toLower();
    if (name == QLatin1String("software"))
        *renderer = Renderer::Software;
    else if (name == QLatin1String("opengl"))
        *renderer = Renderer::OpenGL;
    else
        return false;
    return true;
}

QString nameOf(Renderer renderer)
{
    return renderer == Renderer::OpenGL ? QStringLiteral("OpenGL") : QStringLiteral("software");
}

} // namespace

Choice choose(const QString &fromEnvironment, const QString &fromSetting)
{
    Choice choice;
    choice.source = QStringLiteral("default");
    const QList<QPair<QString, QString>> candidates{
        {environmentName, fromEnvironment},
        {QStringLiteral("setting ") + settingName, fromSetting}};
    // The list order is the priority. With "vulkan" from the environment and "opengl" from the
    // setting, the first is refused, the second wins, and the source reads "setting Renderer".
    for (const auto &candidate : candidates) {
        if (candidate.second.isEmpty())
            continue;
        if (parse(candidate.second, &choice.renderer)) {
            choice.source = candidate.first;
            return choice;
        }
        // Only the first refused value is kept. A valid environment value returns before the
        // setting is looked at, so a bad setting then goes unmentioned.
        if (choice.refused.isEmpty())
            choice.refused = candidate.first + QStringLiteral("=") + candidate.second;
    }
    return choice;
}

void apply()
{
    const QString qtBackend = qEnvironmentVariable("QT_QUICK_BACKEND");
    // Returning here makes no request, so Qt's own reading of the variable decides.
    if (!qtBackend.isEmpty()) {
        qCInfo(lcRenderer).noquote() << "Qt Quick renderer: as QT_QUICK_BACKEND says:" << qtBackend;
        return;
    }
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                             QStringLiteral("Vormel Perlane"), QStringLiteral("Quorvex"));
    const Choice choice = choose(qEnvironmentVariable(environmentName.toLatin1().constData()),
                                 settings.value(settingName).toString());
    if (!choice.refused.isEmpty())
        qCWarning(lcRenderer).noquote()
            << "Ignoring" << choice.refused << "(expected \"software\" or \"opengl\")";
    QQuickWindow::setSceneGraphBackend(choice.renderer == Renderer::OpenGL
                                           ? QSGRendererInterface::OpenGL
                                           : QSGRendererInterface::Software);
    qCInfo(lcRenderer).noquote()
        << QStringLiteral("Qt Quick renderer: %1 (%2)").arg(nameOf(choice.renderer), choice.source);
}

} // namespace RendererChoice
