/*
 * Checks which renderer is chosen from an environment value and a setting, and what is reported as
 * the source and as the refused value. choose_data lists the cases and choose runs once for each
 * row.
 */
#include "shell/RendererChoice.h"

#include <QTest>

using RendererChoice::Renderer;
// QFETCH and addColumn carry the enum inside a variant, which needs this declaration.
Q_DECLARE_METATYPE(RendererChoice::Renderer)

class TestRendererChoice : public QObject
{
    Q_OBJECT

private slots:
    void choose_data()
    {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<Renderer>("renderer");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("refused");
        const QString env = QStringLiteral("VORMELPERLANE_RENDERER");
        const QString set = QStringLiteral("setting Renderer");
        QTest::newRow("nothing: software") << ""
                                           << "" << Renderer::Software << "default"
                                           << "";
        QTest::newRow("setting asks OpenGL") << ""
                                             << "opengl" << Renderer::OpenGL << set << "";
        // Blanks and case do not count: " OpenGL " is taken as opengl.
        QTest::newRow("environment asks OpenGL, in capitals, with blanks")
            << " OpenGL "
            << "" << Renderer::OpenGL << env << "";
        QTest::newRow("environment wins over the setting")
            << "software"
            << "opengl" << Renderer::Software << env << "";
        // A refused value does not end the search: vulkan is reported as
        // "VORMELPERLANE_RENDERER=vulkan", and the setting still gives OpenGL.
        QTest::newRow("unknown environment value: the setting decides")
            << "vulkan"
            << "opengl" << Renderer::OpenGL << set << env + "=vulkan";
        // Only the environment's value is reported as refused; the unknown setting "fast" falls
        // back to the default without a mention.
        QTest::newRow("unknown values everywhere: software")
            << "d3d12"
            << "fast" << Renderer::Software << "default" << env + "=d3d12";
    }

    void choose()
    {
        QFETCH(QString, environment);
        QFETCH(QString, setting);
        QFETCH(Renderer, renderer);
        QFETCH(QString, source);
        QFETCH(QString, refused);
        const RendererChoice::Choice choice = RendererChoice::choose(environment, setting);
        QCOMPARE(choice.renderer, renderer);
        QCOMPARE(choice.source, source);
        QCOMPARE(choice.refused, refused);
    }
};

QTEST_GUILESS_MAIN(TestRendererChoice)
#include "tst_rendererchoice.moc"
