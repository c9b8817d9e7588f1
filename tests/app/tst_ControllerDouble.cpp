// The QML tests run the pages against ControllerDouble (tests/qml), not against
// the real Controller. This holds the double to MainThreadController through
// their meta-objects, which is all QML sees of either: every property (name,
// type, readable, writable, notify signal with its parameters) and every
// signal and callable method must be the same in both, and one that only one
// of the two has is a difference too. So a property renamed or retyped in
// app/MainThreadController.h fails here until the double follows, and the
// double following it makes the QML tests read the pages against the new name.
#include "ControllerDouble.h"
#include "MainThreadController.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QStringList>
#include <QtTest>

namespace {

QString describeMethod(const QMetaMethod &method)
{
    static const char *const kinds[] = { "method", "signal", "slot", "constructor" };
    static const char *const accesses[] = { "private", "protected", "public" };
    QStringList names;
    for (const QByteArray &name : method.parameterNames())
        names << QString::fromLatin1(name);
    return QStringLiteral("%1 %2 %3 %4 (parameters named: %5)")
        .arg(QLatin1String(accesses[method.access()]), QLatin1String(kinds[method.methodType()]),
             QLatin1String(method.typeName()), QLatin1String(method.methodSignature()),
             names.join(QLatin1Char(',')));
}

// What QML can tell of the property, or "(none)" when the class has no such one.
QString describeProperty(const QMetaObject &meta, const QByteArray &name)
{
    const int index = meta.indexOfProperty(name.constData());
    if (index < meta.propertyOffset())
        return QStringLiteral("(none)");
    const QMetaProperty property = meta.property(index);
    QStringList flags;
    if (property.isReadable())
        flags << QStringLiteral("readable");
    if (property.isWritable())
        flags << QStringLiteral("writable");
    if (property.isResettable())
        flags << QStringLiteral("resettable");
    if (property.isConstant())
        flags << QStringLiteral("constant");
    if (property.isRequired())
        flags << QStringLiteral("required");
    return QStringLiteral("%1 %2 [%3] notify: %4")
        .arg(QLatin1String(property.typeName()), QLatin1String(property.name()), flags.join(QLatin1Char(' ')),
             property.hasNotifySignal() ? describeMethod(property.notifySignal()) : QStringLiteral("(none)"));
}

// All the class's own methods of that name (signals, slots, invokables).
QString describeMethods(const QMetaObject &meta, const QByteArray &name)
{
    QStringList found;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        if (meta.method(i).name() == name)
            found << describeMethod(meta.method(i));
    }
    return found.isEmpty() ? QStringLiteral("(none)") : found.join(QStringLiteral("; "));
}

// The class's own property names and method names, in declaration order.
QList<QByteArray> propertyNames(const QMetaObject &meta)
{
    QList<QByteArray> names;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        names << QByteArray(meta.property(i).name());
    return names;
}

QList<QByteArray> methodNames(const QMetaObject &meta)
{
    QList<QByteArray> names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        if (!names.contains(meta.method(i).name()))
            names << meta.method(i).name();
    }
    return names;
}

// The real class's names, then those only the double has.
void addRowsOfBoth(QList<QByteArray> (*namesOf)(const QMetaObject &))
{
    QTest::addColumn<QByteArray>("name");
    QList<QByteArray> names = namesOf(MainThreadController::staticMetaObject);
    for (const QByteArray &name : namesOf(ControllerDouble::staticMetaObject)) {
        if (!names.contains(name))
            names << name;
    }
    for (const QByteArray &name : names)
        QTest::newRow(name.constData()) << name;
}

} // namespace

class TestControllerDouble : public QObject
{
    Q_OBJECT

private slots:
    void somethingToCompare();
    void sameProperty_data() { addRowsOfBoth(propertyNames); }
    void sameProperty();
    void sameMethods_data() { addRowsOfBoth(methodNames); }
    void sameMethods();
    void sameEnumerators();
};

// The rows below come from the meta-objects; this keeps an empty pair of
// classes from passing by comparing nothing. doFullAnalysis is the one signal
// the pages emit rather than receive.
void TestControllerDouble::somethingToCompare()
{
    for (const QMetaObject *meta : { &MainThreadController::staticMetaObject, &ControllerDouble::staticMetaObject }) {
        QVERIFY2(meta->propertyCount() - meta->propertyOffset() >= 12, meta->className());
        const int index = meta->indexOfSignal("doFullAnalysis()");
        QVERIFY2(index >= meta->methodOffset(), meta->className());
    }
}

void TestControllerDouble::sameProperty()
{
    QFETCH(QByteArray, name);
    QCOMPARE(describeProperty(ControllerDouble::staticMetaObject, name),
             describeProperty(MainThreadController::staticMetaObject, name));
}

void TestControllerDouble::sameMethods()
{
    QFETCH(QByteArray, name);
    QCOMPARE(describeMethods(ControllerDouble::staticMetaObject, name),
             describeMethods(MainThreadController::staticMetaObject, name));
}

void TestControllerDouble::sameEnumerators()
{
    const auto enumerators = [](const QMetaObject &meta) {
        QStringList names;
        for (int i = meta.enumeratorOffset(); i < meta.enumeratorCount(); ++i)
            names << QString::fromLatin1(meta.enumerator(i).name());
        return names;
    };
    QCOMPARE(enumerators(ControllerDouble::staticMetaObject), enumerators(MainThreadController::staticMetaObject));
}

QTEST_GUILESS_MAIN(TestControllerDouble)
#include "tst_ControllerDouble.moc"
