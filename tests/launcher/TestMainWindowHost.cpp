// The window of UI mode on a real (offscreen) display: the form as setupUi builds it, the embedded
// resources, and MainWindowHost's slots, message boxes, quitting, dragging and title buttons.

#include "frontends/MainWindowForm.h"
#include "frontends/MainWindowHost.h"
#include "frontends/WindowFit.h"
#include "support/TestUpdateServer.h"
#include "updater/Updater.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QResource>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtEndian>
#include <QtTest>
#include <cmath>
#include <memory>

namespace
{
// Family name that the embedded font registers and that every font in the form asks for;
// resourceFont checks the registration and formFonts checks each widget against it.
const QString family = QStringLiteral("Glacial Indiff Tweak");

// Closes every modal message box as soon as it is up, remembering what it showed, so that a box
// never blocks a test and each test can look at the boxes its own calls opened.
class BoxCloser : public QObject
{
public:
    // What one box showed, read at the moment it was closed, so a test can check it after the call
    // that opened it has returned.
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        // The box's parent widget; the window tests compare it with host to prove the box belongs
        // to the window.
        QWidget* parent;
        // True only when the box was closed while runEventLoop's exec was running; false when
        // loopRunning is null or the flag was down.
        bool loopRunningWhenClosed;
    };

    // Polls every 10 ms instead of waiting for a signal; a modal box spins its own nested event
    // loop, so this timer still fires while the box blocks the call that opened it.
    BoxCloser()
    {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, &BoxCloser::closeOpenBox);
        timer.start();
    }

    // Appended in the order the boxes were closed and never emptied here; each test clears it
    // before the calls it wants to inspect.
    QList<Box> boxes;
    // Points at the test's own flag; while it is null every box is recorded as closed outside the
    // loop.
    bool* loopRunning = nullptr;

private:
    // Only a visible QMessageBox that is the active modal widget is touched; any other modal
    // widget is left alone.
    void closeOpenBox()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->parentWidget(),
                      loopRunning && *loopRunning});
        // Clicking Ok makes the box return Ok as a user would; a box without an Ok button is
        // rejected instead.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    // Owned by the closer, so polling stops when the closer is destroyed.
    QTimer timer;
};

// The bytes of a compiled-in resource, or nothing when it is missing or was stored compressed.
QByteArray storedResource(const QString& path)
{
    QResource resource(path);
    // The data of a compressed resource is the compressed stream, so its header bytes cannot be
    // read; returning empty makes the callers' isEmpty checks fail.
    if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression)
        return {};
    return QByteArray(reinterpret_cast<const char*>(resource.data()), resource.size());
}

// The PNG colour type from the IHDR chunk: 2 is 8-bit RGB, 6 is RGB with alpha.
int pngColourType(const QByteArray& png)
{
    // After the 8-byte signature come the IHDR length (4), type (4), width (4) and height (4)
    // fields, so byte 24 is the bit depth and byte 25 the colour type; a short or non-PNG buffer
    // gives -1.
    return png.size() > 25 && png.startsWith("\x89PNG\r\n\x1a\n") ? uchar(png[25]) : -1;
}

// Does not check the signature; resources() asks for the colour type first, so a buffer that is
// not PNG fails there.
int pngBitDepth(const QByteArray& png)
{
    return png.size() > 24 ? uchar(png[24]) : -1;
}

// usWeightClass of an OpenType font, read from its OS/2 table through the table directory.
int openTypeWeightClass(const QByteArray& font)
{
    // The sfnt header is 12 bytes with the table count as a big-endian 16-bit value at offset 4;
    // each 16-byte table record holds tag, checksum, offset and length.
    const auto* data = reinterpret_cast<const uchar*>(font.constData());
    if (font.size() < 12)
        return -1;
    const int tables = qFromBigEndian<quint16>(data + 4);
    // Stops at the declared count or at the end of the data, whichever comes first, so a count
    // larger than the file does not read past it.
    for (int i = 0; i < tables && 12 + 16 * (i + 1) <= font.size(); ++i) {
        const uchar* record = data + 12 + 16 * i;
        if (QByteArray(reinterpret_cast<const char*>(record), 4) == "OS/2") {
            // The table's offset is the third 32-bit field of its record; usWeightClass follows
            // the 16-bit version and xAvgCharWidth, so it sits 4 bytes into the table, e.g. an
            // OS/2 table at 0x100 gives the weight from bytes 0x104 and 0x105.
            const quint32 offset = qFromBigEndian<quint32>(record + 8);
            // The two bytes at offset + 4 must lie inside the data, hence offset + 6.
            if (offset + 6 > quint32(font.size()))
                return -1;
            return qFromBigEndian<quint16>(data + offset + 4);
        }
    }
    // No OS/2 record among the tables.
    return -1;
}

// A style sheet as a list of (selector, declarations) in the order written.
QList<QPair<QString, QStringList>> parseStyleSheet(const QString& sheet)
{
    QList<QPair<QString, QStringList>> rules;
    // Static, so the pattern is compiled once; a match is the text before a brace as the selector
    // and everything up to the first closing brace as the body.
    static const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^}]*)\\}"));
    for (const QRegularExpressionMatch& match : rule.globalMatch(sheet)) {
        QStringList declarations;
        // Declarations are split on line breaks, so two declarations written on one line stay one
        // entry; formStyleSheet's expected list assumes one per line.
        for (QString line : match.captured(2).split('\n', Qt::SkipEmptyParts)) {
            line = line.trimmed();
            if (!line.isEmpty())
                declarations << line;
        }
        // Trimming the selector drops the whitespace and line breaks between rules.
        rules.append({match.captured(1).trimmed(), declarations});
    }
    return rules;
}

// Compares red, green and blue only and ignores alpha; each channel may be off by the tolerance,
// e.g. (0x1A, 0x10, 0x28) passes for (0x18, 0x12, 0x28) with the default 3.
bool closeTo(QColor a, QColor b, int tolerance = 3)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}
} // namespace

// QtTest runs the slots in declaration order, and every window test shares the one host and
// updater built in initTestCase; updaterSignalsReachTheWindow needs the updater still connected,
// and the tests after it disconnect it first.
class TestMainWindowHost : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    // The form on a plain QMainWindow.
    void formWidgets_data();
    void formWidgets();
    void formWindowProperties();
    void formInitialState();
    void formFonts_data();
    void formFonts();
    void formPalettes();
    void formStackingOrder();
    void formStyleSheet();
    void formRendersStyleSheetAndIcons();
    void formFitsTheScreensFreeArea_data();
    void formFitsTheScreensFreeArea();

    // The embedded resources.
    void resources_data();
    void resources();
    void resourceFont();

    // The window front end.
    void windowIsFramelessWithVersionText();
    void updaterSignalsReachTheWindow();
    void progressBars_data();
    void progressBars();
    void infoText_data();
    void infoText();
    void failureBoxThenQuit_data();
    void failureBoxThenQuit();
    void failureBeforeEventLoopDoesNotQuitLater();
    void popupShowsInformationWithoutQuitting();
    void updateDoneQuits();
    void titleBarDragsWindow_data();
    void titleBarDragsWindow();
    void minimizeButtonMinimizes();
    void closeButtonEndsTheRun();

private:
    // The form record is kept in forms until cleanupTestCase, while the widgets it builds belong
    // to the window passed in.
    MainWindowForm* buildForm(QMainWindow& window);
    void silenceUpdater();
    // Returns the code the loop exited with, or fallbackCode when nothing ends it within
    // fallbackMs.
    int runEventLoop(std::function<void()> action, int fallbackCode = 99, int fallbackMs = 5000);

    // Temporary folder whose paths become HOME, TMPDIR and XDG_DATA_HOME for the whole run.
    QTemporaryDir home;
    // Id from the font database; -1 until the embedded font is registered.
    int fontId = -1;
    std::unique_ptr<BoxCloser> closer;
    MainWindowHost* host = nullptr;
    Updater* updater = nullptr;
    // Raised only while runEventLoop's exec is running; the closer reads it through its pointer.
    bool loopRunning = false;
    std::vector<std::unique_ptr<MainWindowForm>> forms;
};

void TestMainWindowHost::initTestCase()
{
    QVERIFY(home.isValid());
    // The Updater in the window works on real paths: keep them inside the test's own folder.
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    // Set before the host exists, because the Updater is created inside the host's constructor.
    qputenv("HOME", home.path().toUtf8());
    qputenv("TMPDIR", home.path().toUtf8());
    // Its requests go to this program's own server port, where nothing answers.
    TestUpdateServer::launcherPort();

    // Created before the host, so a box opened while the constructor runs is closed as well.
    closer = std::make_unique<BoxCloser>();
    closer->loopRunning = &loopRunning;

    // As main() does in UI mode, before the window exists; the resources must already be there.
    fontId = QFontDatabase::addApplicationFont(":/GlacialIndiffTweak-Bold.otf");
    QVERIFY(fontId >= 0);

    // Constructing the host creates its Updater as a child object, which findChild then looks up.
    host = new MainWindowHost("/opt/pelwinter/launcher", "main", "main", {}, false, false);
    updater = host->findChild<Updater*>();
    QVERIFY(updater);
}

void TestMainWindowHost::cleanupTestCase()
{
    // Destroys the form records kept by buildForm.
    forms.clear();
}

MainWindowForm* TestMainWindowHost::buildForm(QMainWindow& window)
{
    forms.push_back(std::make_unique<MainWindowForm>());
    forms.back()->setupUi(&window);
    return forms.back().get();
}

// The Updater keeps running in the background; from here on only the test drives the window.
void TestMainWindowHost::silenceUpdater()
{
    // Null signal and slot remove every connection from the updater to the host, so nothing the
    // Updater reports later changes the window's widgets.
    QObject::disconnect(updater, nullptr, host, nullptr);
}

int TestMainWindowHost::runEventLoop(std::function<void()> action, int fallbackCode, int fallbackMs)
{
    // A zero-interval single shot runs the action only once exec has started, so loopRunning is
    // already true and any quit the action causes ends this exec.
    QTimer::singleShot(0, host, action);
    // Lives on this stack frame, so if the loop ends sooner the timer is destroyed on return and
    // cannot end a later test's loop.
    QTimer fallback;
    fallback.setSingleShot(true);
    // When nothing quits, the loop ends with fallbackCode; tests that expect no quit pass a short
    // delay and compare against it, e.g. 5 after 500 ms in the popup test.
    connect(&fallback, &QTimer::timeout, [fallbackCode] { QCoreApplication::exit(fallbackCode); });
    fallback.start(fallbackMs);
    // Raised just before exec and lowered right after, so only boxes closed inside this loop are
    // recorded as such.
    loopRunning = true;
    int code = QApplication::exec();
    loopRunning = false;
    return code;
}

void TestMainWindowHost::formWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    // Geometry is relative to the parent named in the row; a null rect means the widget is placed
    // by a layout and its geometry is not checked.
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("downloadProgressBar") << "downloadProgressBar"
                                         << "QProgressBar"
                                         << "centralWidget" << QRect(6, 306, 547, 31);
    QTest::newRow("closeButton") << "closeButton"
                                 << "QPushButton"
                                 << "centralWidget" << QRect(492, 6, 61, 30);
    QTest::newRow("minimizeButton") << "minimizeButton"
                                    << "QPushButton"
                                    << "centralWidget" << QRect(426, 6, 61, 30);
    QTest::newRow("titleBar") << "titleBar"
                              << "QLabel"
                              << "centralWidget" << QRect(0, 0, 427, 43);
    QTest::newRow("patchProgressBar") << "patchProgressBar"
                                      << "QProgressBar"
                                      << "centralWidget" << QRect(6, 343, 547, 31);
    QTest::newRow("progressStatus1") << "progressStatus1"
                                     << "QLabel"
                                     << "centralWidget" << QRect(18, 372, 521, 51);
    QTest::newRow("progressStatus2") << "progressStatus2"
                                     << "QLabel"
                                     << "centralWidget" << QRect(18, 402, 521, 41);
    QTest::newRow("previewImageLabel") << "previewImageLabel"
                                       << "QLabel"
                                       << "centralWidget" << QRect(0, 42, 559, 258);
    QTest::newRow("horizontalLayoutWidget") << "horizontalLayoutWidget"
                                            << "QWidget"
                                            << "centralWidget" << QRect(10, 0, 421, 43);
    // Laid out by horizontalLayout: no fixed geometry.
    QTest::newRow("titleTextLabel") << "titleTextLabel"
                                    << "QLabel"
                                    << "horizontalLayoutWidget" << QRect();
    QTest::newRow("versionTextLabel") << "versionTextLabel"
                                      << "QLabel"
                                      << "horizontalLayoutWidget" << QRect();
}

void TestMainWindowHost::formWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);

    QMainWindow window;
    buildForm(window);
    // findChild searches the whole tree, so the labels inside horizontalLayoutWidget are found
    // too.
    auto* widget = window.findChild<QWidget*>(name);
    QVERIFY(widget);
    QCOMPARE(widget->metaObject()->className(), className);
    // The direct parent must be the one named in the row.
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    if (!geometry.isNull())
        QCOMPARE(widget->geometry(), geometry);
}

void TestMainWindowHost::formWindowProperties()
{
    QMainWindow window;
    MainWindowForm* form = buildForm(window);
    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.size(), QSize(559, 450));
    QCOMPARE(window.sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(window.sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    // The mask holds exactly the style-strategy bit, so the form sets nothing else on the window's
    // font.
    QCOMPARE(window.font().resolveMask(), uint(QFont::StyleStrategyResolved));
    QCOMPARE(window.font().styleStrategy(), QFont::PreferAntialias);
    QCOMPARE(window.windowTitle(), QString("Pelwinter Launcher"));

    QCOMPARE(window.centralWidget(), form->centralWidget);
    QCOMPARE(form->centralWidget->objectName(), QString("centralWidget"));
    QCOMPARE(form->centralWidget->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(form->centralWidget->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QVERIFY(!form->centralWidget->autoFillBackground());
    QVERIFY(!form->minimizeButton->autoFillBackground());

    QCOMPARE(form->horizontalLayout->objectName(), QString("horizontalLayout"));
    // The title and version labels are managed by this layout, in this order, with no stretch.
    QCOMPARE(form->horizontalLayoutWidget->layout(), form->horizontalLayout);
    QCOMPARE(form->horizontalLayout->spacing(), 6);
    QCOMPARE(form->horizontalLayout->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(form->horizontalLayout->count(), 2);
    QCOMPARE(form->horizontalLayout->itemAt(0)->widget(), form->titleTextLabel);
    QCOMPARE(form->horizontalLayout->itemAt(1)->widget(), form->versionTextLabel);
    QCOMPARE(form->horizontalLayout->stretch(0), 0);
    QCOMPARE(form->horizontalLayout->stretch(1), 0);
}

void TestMainWindowHost::formFitsTheScreensFreeArea_data()
{
    QTest::addColumn<QSize>("available");
    QTest::addColumn<double>("factor"); // 1: left as it is

    QTest::newRow("room to spare") << QSize(1280, 720) << 1.0;
    // An area exactly the form's size still gives factor 1, so equality does not shrink the form.
    QTest::newRow("exactly the form's size") << QSize(559, 450) << 1.0;
    // A 1280 x 720 screen at twice the scale offers 640 x 360.
    QTest::newRow("too low") << QSize(640, 360) << 0.8;
    // Here width limits: the height becomes floor(450 * 279 / 559) = floor(224.6) = 224.
    QTest::newRow("too narrow") << QSize(279, 900) << 279.0 / 559.0;
}

// A form too large for the area is drawn smaller by one factor: every placed widget, font and
// style-sheet length, so that the layout and the artwork stay as they are.
void TestMainWindowHost::formFitsTheScreensFreeArea()
{
    QFETCH(QSize, available);
    QFETCH(double, factor);

    QMainWindow original;
    buildForm(original);
    QMainWindow window;
    MainWindowForm* form = buildForm(window);
    fitWindowInto(&window, available);

    // Every length is floored, e.g. at 0.8 the window becomes 447 x 360.
    const auto scaled = [factor](int value) { return int(std::floor(value * factor)); };
    QCOMPARE(window.size(), QSize(scaled(559), scaled(450)));
    QVERIFY(window.width() <= available.width() && window.height() <= available.height());
    // Only the direct children have fixed geometry; the labels inside horizontalLayoutWidget are
    // placed by its layout.
    for (QWidget* widget : form->centralWidget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Compares with the same-named widget of the unscaled form, which relies on each object
        // name being unique in the form.
        const QRect box = original.findChild<QWidget*>(widget->objectName())->geometry();
        QCOMPARE(widget->geometry(),
                 QRect(scaled(box.x()), scaled(box.y()), scaled(box.width()), scaled(box.height())));
    }
    // Point sizes are scaled without rounding, e.g. 16 * 0.8 = 12.8; QCOMPARE on doubles compares
    // fuzzily.
    QCOMPARE(form->downloadProgressBar->font().pointSizeF(), 16 * factor);
    QCOMPARE(form->titleTextLabel->font().pointSizeF(), 18 * factor);
    QCOMPARE(form->horizontalLayout->spacing(), scaled(6));
    // The radius is rounded, not floored: 15 * 0.8 gives 12px and 15 * 279 / 559 gives 7px.
    const QString radius = QString("border-radius: %1px;").arg(qRound(15 * factor));
    QVERIFY2(form->centralWidget->styleSheet().contains(radius), qPrintable(form->centralWidget->styleSheet()));
    QVERIFY(form->previewImageLabel->hasScaledContents());
}

void TestMainWindowHost::formInitialState()
{
    QMainWindow window;
    MainWindowForm* form = buildForm(window);
    for (QProgressBar* bar : {form->downloadProgressBar, form->patchProgressBar}) {
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->text(), QString("WAITING"));
        QCOMPARE(bar->alignment(), Qt::AlignCenter);
        QVERIFY(!bar->invertedAppearance());
        // The bars' look comes from the central widget's style sheet, not their own.
        QVERIFY(bar->styleSheet().isEmpty());
    }
    QCOMPARE(form->progressStatus1->text(), QString("Inactive"));
    QCOMPARE(form->progressStatus1->alignment(), Qt::AlignCenter);
    QCOMPARE(form->progressStatus1->margin(), 0);
    QCOMPARE(form->progressStatus2->text(), QString("Please select a branch."));
    QCOMPARE(form->progressStatus2->alignment(), Qt::AlignCenter);
    QCOMPARE(form->titleTextLabel->text(), QString("Pelwinter Launcher"));
    QCOMPARE(form->versionTextLabel->text(), QString("v0.1"));
    QCOMPARE(form->versionTextLabel->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(form->versionTextLabel->margin(), 0);
    QVERIFY(form->titleBar->text().isEmpty());
    QVERIFY(form->closeButton->text().isEmpty());
    QVERIFY(form->minimizeButton->text().isEmpty());
    QVERIFY(form->previewImageLabel->text().isEmpty());

    QVERIFY(form->previewImageLabel->hasScaledContents());
    // The pixmap keeps the picture's 750 x 350 size; scaled contents stretch it into the 559 x 258
    // label.
    QCOMPARE(form->previewImageLabel->pixmap().size(), QSize(750, 350));
}

void TestMainWindowHost::formFonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("pointSize");
    // False means the form leaves the weight of that font unset and inherited.
    QTest::addColumn<bool>("weightSet");

    QTest::newRow("downloadProgressBar") << "downloadProgressBar" << 16 << true;
    QTest::newRow("patchProgressBar") << "patchProgressBar" << 16 << true;
    QTest::newRow("progressStatus1") << "progressStatus1" << 16 << true;
    QTest::newRow("progressStatus2") << "progressStatus2" << 16 << true;
    QTest::newRow("titleBar") << "titleBar" << 16 << false;
    QTest::newRow("titleTextLabel") << "titleTextLabel" << 18 << true;
    QTest::newRow("versionTextLabel") << "versionTextLabel" << 12 << false;
}

void TestMainWindowHost::formFonts()
{
    QFETCH(QString, name);
    QFETCH(int, pointSize);
    QFETCH(bool, weightSet);

    QMainWindow window;
    buildForm(window);
    auto* widget = window.findChild<QWidget*>(name);
    QVERIFY(widget);
    const QFont font = widget->font();
    QCOMPARE(font.families(), QStringList{family});
    QCOMPARE(font.pointSize(), pointSize);
    QCOMPARE(bool(font.resolveMask() & QFont::WeightResolved), weightSet);
    // The weight is Normal in every row, whether or not it is set explicitly.
    QCOMPARE(font.weight(), QFont::Normal);
    // The family resolves to the embedded font, not to a fallback of the platform.
    QCOMPARE(QFontInfo(font).family(), family);

    if (name == "titleTextLabel") {
        QVERIFY(!font.italic());
        QVERIFY(!font.underline());
        QVERIFY(!font.strikeOut());
        // Only the title label turns kerning off, and it does so explicitly, as the resolve mask
        // shows.
        QVERIFY(!font.kerning());
        QCOMPARE(font.styleStrategy(), QFont::PreferDefault);
        QVERIFY(font.resolveMask() & QFont::KerningResolved);
    }
}

void TestMainWindowHost::formPalettes()
{
    QMainWindow window;
    MainWindowForm* form = buildForm(window);
    for (QProgressBar* bar : {form->downloadProgressBar, form->patchProgressBar}) {
        const QPalette palette = bar->palette();
        // Active and Inactive hold the same colours; Disabled differs and is checked on its own
        // below.
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            QCOMPARE(palette.brush(group, QPalette::Text).color(), QColor(196, 209, 224, 255));
            QCOMPARE(palette.brush(group, QPalette::Text).style(), Qt::SolidPattern);
            QCOMPARE(palette.brush(group, QPalette::PlaceholderText).color(), QColor(255, 255, 255, 128));
        }
        QCOMPARE(palette.brush(QPalette::Disabled, QPalette::Text).color(), QColor(120, 120, 120, 255));
        QCOMPARE(palette.brush(QPalette::Disabled, QPalette::PlaceholderText).color(), QColor(0, 0, 0, 128));
    }
    const QPalette label = form->progressStatus1->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            QCOMPARE(label.brush(group, role).color(), QColor(94, 113, 144, 255));
            QCOMPARE(label.brush(group, role).style(), Qt::SolidPattern);
        }
        QCOMPARE(label.brush(group, QPalette::PlaceholderText).color(), QColor(94, 113, 144, 128));
        // The placeholder colour is set but its brush style is NoBrush.
        QCOMPARE(label.brush(group, QPalette::PlaceholderText).style(), Qt::NoBrush);
    }
    // The second status line keeps the inherited palette.
    QVERIFY(form->progressStatus2->palette().resolveMask() == 0);
}

void TestMainWindowHost::formStackingOrder()
{
    QMainWindow window;
    MainWindowForm* form = buildForm(window);
    QStringList bottomToTop;
    // For sibling widgets, children() lists them from bottom to top of the stacking order;
    // non-widget children are skipped.
    for (QObject* child : form->centralWidget->children()) {
        if (child->isWidgetType())
            bottomToTop << child->objectName();
    }
    QCOMPARE(bottomToTop, QStringList({"patchProgressBar", "progressStatus1", "progressStatus2", "previewImageLabel",
                                       "downloadProgressBar", "minimizeButton", "closeButton", "horizontalLayoutWidget",
                                       "titleBar"}));

    // The window is shown and exposed before the hit tests.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Presses on the title row's texts land on the empty title bar above them.
    for (QLabel* text : {form->titleTextLabel, form->versionTextLabel}) {
        // Each label's centre is mapped into the central widget's coordinates before asking who is
        // on top there.
        const QPoint centre = text->mapTo(form->centralWidget, text->rect().center());
        QCOMPARE(form->centralWidget->childAt(centre), form->titleBar);
    }
    // x = 450 lies past the title bar's right edge at 426 and inside the minimize button (426 to
    // 486); x = 500 lies inside the close button (492 to 552).
    QCOMPARE(form->centralWidget->childAt(QPoint(450, 20)), form->minimizeButton);
    QCOMPARE(form->centralWidget->childAt(QPoint(500, 20)), form->closeButton);
    // y = 150 lies inside the picture, which spans 42 to 299.
    QCOMPARE(form->centralWidget->childAt(QPoint(280, 150)), form->previewImageLabel);
    // The second status line covers the lower part of the first one.
    QCOMPARE(form->centralWidget->childAt(QPoint(280, 380)), form->progressStatus1);
    // At y = 410 both lines overlap and the second is higher in the stacking order.
    QCOMPARE(form->centralWidget->childAt(QPoint(280, 410)), form->progressStatus2);
    // The picture ends where the first bar begins, and the first bar lies above the second.
    QCOMPARE(form->centralWidget->childAt(QPoint(280, 320)), form->downloadProgressBar);
    QCOMPARE(form->centralWidget->childAt(QPoint(280, 350)), form->patchProgressBar);
}

void TestMainWindowHost::formStyleSheet()
{
    QMainWindow window;
    MainWindowForm* form = buildForm(window);
    // The whole sheet sits on the central widget, and the comparison is ordered, so the rules must
    // appear in this order.
    const QList<QPair<QString, QStringList>> expected = {
        {"QWidget#centralWidget", {"background-color: #181228;"}},
        {"QPushButton",
         {"position: relative;", "background-color: #3D4B70;", "border-style: none;", "border-radius: 15px;",
          "background-repeat: none;", "background-position: center;", "background-clip: none;"}},
        {"QPushButton:hover", {"background-color: rgb(51, 65, 102);"}},
        {"QPushButton:pressed", {"background-color: rgb(41, 55, 92);", "margin-top: 5px;"}},
        {"QPushButton#minimizeButton", {"background-image: url(:/ButtonMinimizeIcon.png);"}},
        {"QPushButton#closeButton", {"background-image: url(:/ButtonCloseIcon.png);"}},
        {"QProgressBar:horizontal",
         {"border-radius: 0px;", "background-color: #3D4B70;", "color: #C4D1E0;", "text-transform: uppercase;"}},
        {"QProgressBar::chunk:horizontal", {"background-color: #5E7190;"}},
        {"QLabel", {"color: #5E7190;"}},
    };
    QCOMPARE(parseStyleSheet(form->centralWidget->styleSheet()), expected);

    // No other widget of the form, at any depth, carries a sheet of its own.
    for (QWidget* widget : form->centralWidget->findChildren<QWidget*>())
        QVERIFY2(widget->styleSheet().isEmpty(), qPrintable(widget->objectName()));
    QVERIFY(window.styleSheet().isEmpty());
}

// The sheet and the icons really take effect: a typo in a selector or a resource path would leave
// the default look, which these pixels tell apart.
void TestMainWindowHost::formRendersStyleSheetAndIcons()
{
    QMainWindow window;
    MainWindowForm* form = buildForm(window);
    // At 50 the first bar has both a filled and an empty part to sample.
    form->downloadProgressBar->setValue(50);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage image = window.grab().toImage();

    // (3, 303) lies between the picture's end at 299 and the bars' start at 306, and left of the
    // bars at x = 6, so only the background shows.
    QVERIFY(closeTo(image.pixelColor(3, 303), QColor(0x18, 0x12, 0x28)));   // window background
    // x = 20 lies in the left, filled half of the first bar and x = 540 in its empty right end.
    QVERIFY(closeTo(image.pixelColor(20, 320), QColor(0x5E, 0x71, 0x90)));  // filled part of the bar
    QVERIFY(closeTo(image.pixelColor(540, 320), QColor(0x3D, 0x4B, 0x70))); // empty part of the bar
    // y = 356 lies in the second bar, whose value is still 0, so it is all empty.
    QVERIFY(closeTo(image.pixelColor(540, 356), QColor(0x3D, 0x4B, 0x70))); // empty second bar
    // The minimize button's centre is near (456, 20) and its icon is 21 pixels wide, so x = 440
    // shows the bare button face.
    QVERIFY(closeTo(image.pixelColor(440, 21), QColor(0x3D, 0x4B, 0x70)));  // button face
    for (QPushButton* button : {form->minimizeButton, form->closeButton}) {
        // The icon sits in the middle of its button, light on the button's blue.
        const QColor centre = image.pixelColor(button->geometry().center());
        QVERIFY2(centre.red() > 200 && centre.green() > 200 && centre.blue() > 200,
                 qPrintable(button->objectName() + " " + centre.name()));
    }

    // Saved next to the test program so the rendered form can be looked at; the test fails if the
    // file cannot be written.
    const QString artefact = QCoreApplication::applicationDirPath() + "/testmainwindowhost-form.png";
    QVERIFY(image.save(artefact));
}

void TestMainWindowHost::resources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("colourType");

    // Colour type 6 for the icons, which need alpha; 2 for the opaque picture.
    QTest::newRow("minimize icon") << ":/ButtonMinimizeIcon.png" << QSize(21, 21) << 6;
    QTest::newRow("close icon") << ":/ButtonCloseIcon.png" << QSize(21, 21) << 6;
    QTest::newRow("picture") << ":/LauncherImage.png" << QSize(750, 350) << 2;
}

void TestMainWindowHost::resources()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(int, colourType);

    // Empty when the resource is missing or compressed, which fails the test.
    const QByteArray png = storedResource(path);
    QVERIFY(!png.isEmpty());
    QCOMPARE(pngColourType(png), colourType);
    QCOMPARE(pngBitDepth(png), 8);
    // size() reads only the header; read() decodes the whole image.
    QImageReader reader(path);
    QCOMPARE(reader.size(), size);
    QVERIFY(!reader.read().isNull());
}

void TestMainWindowHost::resourceFont()
{
    // The same resource that initTestCase registered.
    const QString path = ":/GlacialIndiffTweak-Bold.otf";
    const QByteArray font = storedResource(path);
    QVERIFY(!font.isEmpty());
    QVERIFY(font.startsWith("OTTO")); // OpenType with CFF outlines
    // The OS/2 table's weight class must be exactly 500.
    QCOMPARE(openTypeWeightClass(font), 500);

    // Registering the file produced exactly one family, the one the form uses.
    QCOMPARE(QFontDatabase::applicationFontFamilies(fontId), QStringList{family});
    QVERIFY(QFontDatabase::styles(family).contains("Bold"));
}

void TestMainWindowHost::windowIsFramelessWithVersionText()
{
    QVERIFY(host->windowFlags().testFlag(Qt::FramelessWindowHint));
    // Masking drops the hint flags, so the window type itself must be Dialog.
    QCOMPARE(host->windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
    QCOMPARE(host->objectName(), QString("MainWindow"));
    QCOMPARE(host->size(), QSize(559, 450));
    // The plain form shows v0.1, so the host replaces the version text after building the form.
    QCOMPARE(host->findChild<QLabel*>("versionTextLabel")->text(), QString("v1.5"));
    QCOMPARE(updater->parent(), host);
    // The form record goes with the window; the Updater is the window's only non-widget child.
    QCOMPARE(host->findChildren<Updater*>().size(), 1);
}

void TestMainWindowHost::updaterSignalsReachTheWindow()
{
    auto* bar1 = host->findChild<QProgressBar*>("downloadProgressBar");
    auto* bar2 = host->findChild<QProgressBar*>("patchProgressBar");
    auto* status1 = host->findChild<QLabel*>("progressStatus1");
    auto* status2 = host->findChild<QLabel*>("progressStatus2");

    // The signals are emitted directly from the test; "%p" becomes the percentage, 30 of 120
    // giving 25% and 3 of 4 giving 75%.
    emit updater->updateProgressBar1("DOWNLOADING %p%", 30, 120);
    emit updater->updateProgressBar2("PATCHING %p%", 3, 4);
    emit updater->updateInfoText("1.0 MiB/s", "2 minutes left");
    QCOMPARE(bar1->text(), QString("DOWNLOADING 25%"));
    QCOMPARE(bar2->text(), QString("PATCHING 75%"));
    QCOMPARE(status1->text(), QString("1.0 MiB/s"));
    QCOMPARE(status2->text(), QString("2 minutes left"));

    // Console lines never reach the window.
    emit updater->updateConsole("a console line");
    QCOMPARE(status1->text(), QString("1.0 MiB/s"));
    QCOMPARE(status2->text(), QString("2 minutes left"));

    // The boxes run their own event loops, in which the Updater's own run may report too: look for
    // the boxes these calls opened rather than counting.
    auto shown = [this](const QString& text, QMessageBox::Icon icon) {
        return std::any_of(closer->boxes.cbegin(), closer->boxes.cend(),
                           [&](const BoxCloser::Box& box) { return box.text == text && box.icon == icon; });
    };
    closer->boxes.clear();
    // Each emit returns only after the box was closed, so the closer has already recorded it.
    emit updater->popup("Notice", "Server maintenance tonight.");
    QVERIFY(shown("Server maintenance tonight.", QMessageBox::Information));
    emit updater->updateFailed("Disk full.", "Update Failed!");
    QVERIFY(shown("Disk full.", QMessageBox::Critical));

    // Quitting needs a running loop, so updateDone is emitted inside one; 0 means the host quit it
    // rather than the fallback 99.
    QCOMPARE(runEventLoop([this] { emit updater->updateDone(); }), 0);
    // From here on the updater's own run can no longer change the window.
    silenceUpdater();
}

void TestMainWindowHost::progressBars_data()
{
    // Each row first sets the bar with PREVIOUS and the previous pair, then applies the format and
    // the new pair; barValue and barMax are the ints the bar must end up holding.
    QTest::addColumn<qlonglong>("previousProgress");
    QTest::addColumn<qlonglong>("previousMax");
    QTest::addColumn<QString>("format");
    QTest::addColumn<qlonglong>("progress");
    QTest::addColumn<qlonglong>("maxProgress");
    QTest::addColumn<int>("barValue");
    QTest::addColumn<int>("barMax");
    QTest::addColumn<QString>("text");

    // One GiB, 2^30.
    const qlonglong gib = qlonglong(1) << 30;
    QTest::newRow("percentage replaces %p")
        << 0LL << 100LL << "DOWNLOADING %p%" << 29LL << 100LL << 29 << 100 << "DOWNLOADING 29%";
    QTest::newRow("label only shows on an empty bar")
        << 40LL << 100LL << "INITIALIZING" << 0LL << 1LL << 0 << 1 << "INITIALIZING";
    QTest::newRow("label on a full bar") << 0LL << 100LL << "DONE" << 1LL << 1LL << 1 << 1 << "DONE";
    QTest::newRow("format without %p unchanged")
        << 0LL << 100LL << "VALIDATING" << 5LL << 10LL << 5 << 10 << "VALIDATING";
    // Setting the value before the new maximum would drop a value above the old maximum.
    QTest::newRow("maximum grows past the old one")
        << 50LL << 100LL << "%p%" << 1500LL << 2000LL << 1500 << 2000 << "75%";
    // Going from 1500 of 2000 to 10 of 40 must end at 10 of 40, i.e. 25%.
    QTest::newRow("maximum shrinks below the old value")
        << 1500LL << 2000LL << "%p%" << 10LL << 40LL << 10 << 40 << "25%";
    // 5 GiB exceeds the int range, so the row expects both numbers divided by 1024 once: maximum 5
    // * 2^20, value 5 * 2^19, still 50%.
    QTest::newRow("5 GiB is scaled once")
        << 0LL << 100LL << "%p%" << 5 * gib / 2 << 5 * gib << int(5 * gib / 2048) << int(5 << 20) << "50%";
    // 2^31 is one above the largest int, so it is divided once to 2^21, and the value to 2^20.
    QTest::newRow("2^31 is scaled") << 0LL << 100LL << "%p%" << gib << 2 * gib << int(1 << 20) << int(1 << 21) << "50%";
    // 2^31 - 1 still fits an int, so both numbers are kept as they are.
    QTest::newRow("2^31 - 1 is not scaled")
        << 0LL << 100LL << "%p%" << gib << 2 * gib - 1 << int(gib) << int(2 * gib - 1) << "50%";
    // 2^62 needs four divisions by 1024 to reach 2^22, since three would leave 2^32; the value 3 *
    // 2^60 becomes 3 * 2^20, i.e. 75%.
    QTest::newRow("2^62 is scaled four times") << 0LL << 100LL << "%p%" << (qlonglong(3) << 60) << (qlonglong(1) << 62)
                                               << int(3 << 20) << int(1 << 22) << "75%";
    // 1023 / 1024 truncates to 0, so the bar shows 0%.
    QTest::newRow("scaled progress truncates")
        << 0LL << 100LL << "%p%" << 1023LL << 2 * gib << 0 << int(1 << 21) << "0%";
}

void TestMainWindowHost::progressBars()
{
    QFETCH(qlonglong, previousProgress);
    QFETCH(qlonglong, previousMax);
    QFETCH(QString, format);
    QFETCH(qlonglong, progress);
    QFETCH(qlonglong, maxProgress);
    QFETCH(int, barValue);
    QFETCH(int, barMax);
    QFETCH(QString, text);

    silenceUpdater();
    auto* bar1 = host->findChild<QProgressBar*>("downloadProgressBar");
    auto* bar2 = host->findChild<QProgressBar*>("patchProgressBar");
    // Pairs each bar with its slot through member pointers, so both bars run every row.
    const QList<QPair<QProgressBar*, void (MainWindowHost::*)(QString, qlonglong, qlonglong)>> bars = {
        {bar1, &MainWindowHost::updateProgressBar1}, {bar2, &MainWindowHost::updateProgressBar2}};
    for (const auto& [bar, slot] : bars) {
        (host->*slot)("PREVIOUS", previousProgress, previousMax);
        QProgressBar* other = bar == bar1 ? bar2 : bar1;
        // The other bar's format must survive the call, so a slot touches only its own bar.
        other->setFormat("OTHER");
        (host->*slot)(format, progress, maxProgress);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), barMax);
        QCOMPARE(bar->value(), barValue);
        QCOMPARE(bar->text(), text);
        QCOMPARE(other->format(), QString("OTHER"));
    }
}

void TestMainWindowHost::infoText_data()
{
    QTest::addColumn<QString>("line1");
    QTest::addColumn<QString>("line2");

    QTest::newRow("both lines") << "12.5 MiB/s - 1.2 GiB of 3.0 GiB"
                                << "About 3 minutes left";
    QTest::newRow("only the first line") << "Checking files..."
                                         << "";
    QTest::newRow("only the second line") << ""
                                          << "Hold on...";
    QTest::newRow("two empty lines clear both") << ""
                                                << "";
}

void TestMainWindowHost::infoText()
{
    QFETCH(QString, line1);
    QFETCH(QString, line2);

    silenceUpdater();
    auto* status1 = host->findChild<QLabel*>("progressStatus1");
    auto* status2 = host->findChild<QLabel*>("progressStatus2");
    // Old text is set first, so an empty argument must clear the label rather than leave it as it
    // was.
    host->updateInfoText("old first line", "old second line");
    host->updateInfoText(line1, line2);
    QCOMPARE(status1->text(), line1);
    QCOMPARE(status2->text(), line2);
}

void TestMainWindowHost::failureBoxThenQuit_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("title");
    // True calls updateFailed with the error alone and expects the title "Update Failed!".
    QTest::addColumn<bool>("defaultTitle");

    QTest::newRow("launch failure") << "Couldn't start the game."
                                    << "Launch Failed!" << false;
    QTest::newRow("init failure") << "Can't remove old files!"
                                  << "Init Failed!" << false;
    QTest::newRow("default title") << "Patch 2 failed to apply."
                                   << "Update Failed!" << true;
}

void TestMainWindowHost::failureBoxThenQuit()
{
    QFETCH(QString, error);
    QFETCH(QString, title);
    QFETCH(bool, defaultTitle);

    silenceUpdater();
    closer->boxes.clear();
    // The lambda runs inside runEventLoop, while these locals still exist.
    const int code = runEventLoop([&] {
        if (defaultTitle)
            host->updateFailed(error);
        else
            host->updateFailed(error, title);
    });
    // 0 means the host ended the loop itself, not the fallback timer.
    QCOMPARE(code, 0);
    QCOMPARE(closer->boxes.size(), 1);
    const BoxCloser::Box& box = closer->boxes[0];
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, error);
    QCOMPARE(box.icon, QMessageBox::Critical);
    // Ok is the only button the box offers.
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, host);
    // The run ends only once the box has been dismissed.
    QVERIFY(box.loopRunningWhenClosed);
}

// A failure reported inside go(), while the constructor runs and before the event loop exists, shows
// its box but must not leave a quit behind that ends the run as soon as the loop starts.
void TestMainWindowHost::failureBeforeEventLoopDoesNotQuitLater()
{
    silenceUpdater();
    closer->boxes.clear();
    // Called outside any event loop, so loopRunning is false here.
    host->updateFailed("Can't remove old files!", "Init Failed!");
    QCOMPARE(closer->boxes.size(), 1);
    QCOMPARE(closer->boxes[0].title, QString("Init Failed!"));
    // With nothing to do the loop must last until the 200 ms fallback and return 5; 0 would mean a
    // quit was left pending.
    QCOMPARE(runEventLoop([] {}, 5, 200), 5);
}

void TestMainWindowHost::popupShowsInformationWithoutQuitting()
{
    silenceUpdater();
    closer->boxes.clear();
    // The popup must not quit, so the loop runs until the 500 ms fallback and returns 5.
    const int code = runEventLoop([this] { host->popup("Launcher update", "A new launcher is available."); }, 5, 500);
    QCOMPARE(code, 5);
    QCOMPARE(closer->boxes.size(), 1);
    const BoxCloser::Box& box = closer->boxes[0];
    QCOMPARE(box.title, QString("Launcher update"));
    QCOMPARE(box.text, QString("A new launcher is available."));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, host);
}

void TestMainWindowHost::updateDoneQuits()
{
    silenceUpdater();
    closer->boxes.clear();
    // updateDone ends the loop with 0 and opens no box.
    QCOMPARE(runEventLoop([this] { host->updateDone(); }), 0);
    QVERIFY(closer->boxes.isEmpty());
}

void TestMainWindowHost::titleBarDragsWindow_data()
{
    QTest::addColumn<QString>("pressedWidget");
    QTest::addColumn<bool>("moves");

    // The title and version labels lie below the title bar in the stacking order, so presses on
    // them reach the bar.
    QTest::newRow("empty part of the title bar") << "titleBar" << true;
    QTest::newRow("title text lies under the title bar") << "titleTextLabel" << true;
    QTest::newRow("version text lies under the title bar") << "versionTextLabel" << true;
    QTest::newRow("picture") << "previewImageLabel" << false;
    QTest::newRow("status line") << "progressStatus1" << false;
    QTest::newRow("progress bar") << "downloadProgressBar" << false;
}

void TestMainWindowHost::titleBarDragsWindow()
{
    QFETCH(QString, pressedWidget);
    QFETCH(bool, moves);

    silenceUpdater();
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host));
    // QTRY waits because the platform may apply the move later.
    host->move(100, 100);
    QTRY_COMPARE(host->pos(), QPoint(100, 100));

    auto* widget = host->findChild<QWidget*>(pressedWidget);
    QVERIFY(widget);
    // Press through the window, as a real pointer does, so that the stacking order decides who gets it.
    QWindow* window = host->windowHandle();
    // The centre of the pressed widget in the host's coordinates.
    const QPoint press = widget->mapTo(host, widget->rect().center());
    // Pressing on the QWindow sends the event through the window, so childAt decides which widget
    // receives it.
    QTest::mousePress(window, Qt::LeftButton, {}, press);
    // The pointer ends 30 pixels right and 15 down, in global coordinates.
    const QPoint pointer = host->mapToGlobal(press) + QPoint(30, 15);
    QTest::mouseMove(window, host->mapFromGlobal(pointer));
    // Positions are local to the window, which may have moved under the pointer meanwhile.
    QTest::mouseRelease(window, Qt::LeftButton, {}, host->mapFromGlobal(pointer));
    if (moves)
        QTRY_COMPARE(host->pos(), QPoint(130, 115));
    else
        QCOMPARE(host->pos(), QPoint(100, 100));

    // Once the button is up, moving the pointer leaves the window where it is.
    const QPoint before = host->pos();
    QTest::mouseMove(window, host->mapFromGlobal(pointer + QPoint(30, 25)));
    QCOMPARE(host->pos(), before);
}

void TestMainWindowHost::minimizeButtonMinimizes()
{
    silenceUpdater();
    // Makes sure the window is shown and not minimized before clicking.
    host->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(host));
    QTest::mouseClick(host->findChild<QPushButton*>("minimizeButton"), Qt::LeftButton);
    // Minimizing is asynchronous, so the state is polled.
    QTRY_VERIFY(host->isMinimized());
    // Restored, so later tests start from a normal window.
    host->showNormal();
    QTRY_VERIFY(!host->isMinimized());
}

void TestMainWindowHost::closeButtonEndsTheRun()
{
    silenceUpdater();
    host->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(host));
    auto* closeButton = host->findChild<QPushButton*>("closeButton");
    // The click runs inside the loop; 0 means closing the window ended the loop, not the fallback
    // 99.
    const int code = runEventLoop([closeButton] { QTest::mouseClick(closeButton, Qt::LeftButton); });
    QCOMPARE(code, 0);
    QVERIFY(!host->isVisible());
}

// Creates the application object and runs the private slots in the order they are declared, so the
// shared host carries its state from one test to the next.
QTEST_MAIN(TestMainWindowHost)
#include "TestMainWindowHost.moc"
