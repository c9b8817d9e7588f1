#include "MainThreadController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <QtQml/qqml.h>

namespace {

// Loads the type "Main" of the module "Quillmoor". Qt before 6.5 cannot load
// a type by module name and lacks the resource import path, so there the
// module's resource directory is put on the import path and its file loaded.
void loadMainWindow(QQmlApplicationEngine &engine)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    engine.loadFromModule("Quillmoor", "Main");
#else
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillmoor/Main.qml")));
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");

    MainThreadController controller;
    qmlRegisterSingletonInstance("App.Controller", 1, 0, "Controller", &controller);

    QQmlApplicationEngine engine;
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
        [](const QUrl &) { QCoreApplication::exit(-1); }, Qt::QueuedConnection);
    loadMainWindow(engine);

    return app.exec();
}
