// Runs every tst_*.qml of this directory. Each test file gets an engine of its
// own and with it a fresh ControllerDouble as the singleton "Controller" and,
// when it imports "Quillmoor.Test", a fresh BrowserDouble as "Browser".
#include "BrowserDouble.h"
#include "ControllerDouble.h"

#include <QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        qmlRegisterSingletonType<ControllerDouble>(
            "App.Controller", 1, 0, "Controller",
            [](QQmlEngine *, QJSEngine *) -> QObject * { return new ControllerDouble; });
        qmlRegisterSingletonType<BrowserDouble>(
            "Quillmoor.Test", 1, 0, "Browser",
            [](QQmlEngine *, QJSEngine *) -> QObject * { return new BrowserDouble; });
    }

    // The module "Quillmoor" is compiled into this binary under
    // qrc:/qt/qml/Quillmoor/; Qt before 6.5 does not search qrc:/qt/qml.
    void qmlEngineAvailable(QQmlEngine *engine)
    {
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
#else
        Q_UNUSED(engine)
#endif
    }
};

QUICK_TEST_MAIN_WITH_SETUP(quillmoor_qml, Setup)

#include "main.moc"
