// Drives the real quillmoor window from inside its process (loaded with
// LD_PRELOAD): types the STUN server into the server box, clicks Start with
// the mouse and, depending on QUILLMOOR_UI_DRIVER_MODE,
//   "results": waits for the run to end and prints every visible text of the
//              results page, one "ui-text: ..." line each, then closes the window;
//   "close":   closes the window while the run is still in progress.
// QUILLMOOR_UI_DRIVER_SERVER is the server text. Progress lines start with
// "ui-driver: ". Everything is bounded by QUILLMOOR_UI_DRIVER_TIMEOUT seconds
// (default 60), after which the window is closed and "ui-driver: timeout" printed.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdio>
#include <functional>

namespace {

void say(const QString &line)
{
    std::printf("ui-driver: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QQuickWindow *mainWindow()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (auto *quick = qobject_cast<QQuickWindow *>(window); quick && quick->isExposed())
            return quick;
    }
    return nullptr;
}

// Every item below root, depth first, for which accept is true.
void collect(QQuickItem *root, const std::function<bool(QQuickItem *)> &accept, QList<QQuickItem *> &found)
{
    for (QQuickItem *child : root->childItems()) {
        if (accept(child))
            found.append(child);
        collect(child, accept, found);
    }
}

QQuickItem *findItem(QQuickWindow *window, const char *className, const QString &text = QString())
{
    QList<QQuickItem *> found;
    collect(
        window->contentItem(),
        [&](QQuickItem *item) {
            return item->inherits(className) && (text.isNull() || item->property("text").toString() == text);
        },
        found);
    return found.value(0);
}

void click(QQuickWindow *window, QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Prints the visible texts of the page: labels, result fields, the log.
void printTexts(QQuickWindow *window)
{
    QList<QQuickItem *> found;
    collect(
        window->contentItem(),
        [](QQuickItem *item) {
            return item->isVisible() && item->opacity() > 0
                   && (item->inherits("QQuickText") || item->inherits("QQuickTextInput")
                       || item->inherits("QQuickTextEdit"));
        },
        found);
    for (QQuickItem *item : found) {
        for (const QString &line : item->property("text").toString().split(QLatin1Char('\n')))
            std::printf("ui-text: %s\n", line.toUtf8().constData());
    }
    std::fflush(stdout);
}

class Driver : public QObject
{
public:
    Driver()
        : QObject(qApp)
        , closeWhileRunning(qEnvironmentVariable("QUILLMOOR_UI_DRIVER_MODE") == QLatin1String("close"))
        , server(qEnvironmentVariable("QUILLMOOR_UI_DRIVER_SERVER"))
        , timeoutMs(qEnvironmentVariableIntValue("QUILLMOOR_UI_DRIVER_TIMEOUT") * 1000)
    {
        if (timeoutMs <= 0)
            timeoutMs = 60000;
        connect(&ticker, &QTimer::timeout, this, &Driver::step);
        ticker.start(100);
        sinceStart.start();
    }

private:
    enum class Phase { WaitForWindow, WaitForStart, WaitForEnd, Settle, Done };

    void step()
    {
        QQuickWindow *window = mainWindow();
        if (sinceStart.elapsed() > timeoutMs) {
            say(QStringLiteral("timeout"));
            finish(window);
            return;
        }
        if (!window)
            return;
        QQuickItem *start = findItem(window, "QQuickButton", QStringLiteral("Start"));
        switch (phase) {
        case Phase::WaitForWindow:
            if (QQuickItem *chooser = findItem(window, "QQuickComboBox"); chooser && start) {
                chooser->setProperty("editText", server);
                click(window, start);
                say(QStringLiteral("clicked Start"));
                phase = Phase::WaitForStart;
            }
            break;
        case Phase::WaitForStart:
            if (!start->isEnabled()) {
                say(QStringLiteral("run started"));
                if (closeWhileRunning) {
                    say(QStringLiteral("closing the window during the run"));
                    finish(window);
                    return;
                }
                phase = Phase::WaitForEnd;
            }
            break;
        case Phase::WaitForEnd:
            if (start->isEnabled()) {
                say(QStringLiteral("run ended"));
                settledAt = sinceStart.elapsed() + kFadeMs;
                phase = Phase::Settle;
            }
            break;
        case Phase::Settle:
            // The result sections fade in after their values arrive.
            if (sinceStart.elapsed() >= settledAt) {
                printTexts(window);
                finish(window);
            }
            break;
        case Phase::Done:
            break;
        }
    }

    void finish(QQuickWindow *window)
    {
        phase = Phase::Done;
        ticker.stop();
        if (window)
            window->close();
        else
            QCoreApplication::exit(1);
    }

    static constexpr qint64 kFadeMs = 1000;

    const bool closeWhileRunning;
    const QString server;
    int timeoutMs;
    Phase phase = Phase::WaitForWindow;
    qint64 settledAt = 0;
    QTimer ticker;
    QElapsedTimer sinceStart;
};

void startDriving()
{
    new Driver;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriving)
