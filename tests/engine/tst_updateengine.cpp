#include "testregistry.h"

#include "configuration.h"
#include "fakemirror.h"
#include "iniwriter.h"
#include "releasebuilder.h"
#include "testfiles.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updateserver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

const QString ClientType = QStringLiteral("client_linux_x86");

QString appDir()
{
    return Configuration::getAppRootPath();
}

QString appPath(const QString& name)
{
    return QDir(appDir()).absoluteFilePath(name);
}

// Every file and directory below root with its content (directories end in
// "/"); a symbolic link root is followed.
QMap<QString, QByteArray> treeOf(const QString& root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        if (it.fileInfo().isDir())
            tree.insert(relative + QLatin1Char('/'), QByteArray());
        else
            tree.insert(relative, TestFiles::read(it.filePath()));
    }
    return tree;
}

// Everything below the application directory but the test executable and
// the settings files.
QMap<QString, QByteArray> snapshot()
{
    QMap<QString, QByteArray> tree = treeOf(appDir());
    for (const QString& name : {QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                                QStringLiteral("update.ini"), QStringLiteral("mirrors.ini")})
        tree.remove(name);
    return tree;
}

void emptyAppDir()
{
    const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QFileInfoList entries = QDir(appDir()).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == executable)
            continue;
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(entry.absoluteFilePath());
    }
}

// A work directory the configuration accepts for resuming: ours, 0700.
QString makePrivateDir(const QString& path)
{
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Records what one engine says, in order.
struct EngineLog
{
    explicit EngineLog(UpdateEngine& engine)
    {
        QObject::connect(&engine, &UpdateEngine::message, &engine,
                         [this](const QString& line) { lines << line; events << QStringLiteral("message"); });
        QObject::connect(&engine, &UpdateEngine::fatalError, &engine,
                         [this](const QString& text) { fatalErrors << text; });
        QObject::connect(&engine, &UpdateEngine::downloadProgress, &engine,
                         [this](quint64 done, quint64 total, quint64 speed, bool downloading) {
                             events << QStringLiteral("progress %1 %2 %3 %4")
                                           .arg(done).arg(total).arg(speed).arg(downloading);
                         });
        QObject::connect(&engine, &UpdateEngine::updateFinished, &engine,
                         [this] { events << QStringLiteral("finished"); });
        QObject::connect(&engine, &UpdateEngine::updateCanceled, &engine,
                         [this] { events << QStringLiteral("canceled"); });
    }

    bool ended() const
    {
        return events.contains(QStringLiteral("finished")) || events.contains(QStringLiteral("canceled"));
    }

    QStringList lines;
    QStringList events;
    QStringList fatalErrors;
};

// The request lines the mirror saw for one GET of the target, which it
// serves whether it is asked directly or as a proxy; none when the body
// did not arrive.
QList<QByteArray> requestLinesOfOneGet(QNetworkAccessManager& manager, FakeMirror& mirror, const QString& target)
{
    mirror.setResponse(target, FakeMirror::Response::ok("served"));
    mirror.setResponse(QUrl(target).path(), FakeMirror::Response::ok("served"));
    const std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(target))));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    if (!done.wait(10000) || reply->readAll() != "served")
        return {};
    return mirror.requestLines();
}

// Sets variables ("NAME=value") for as long as it lives; then each is as it was.
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment(const QStringList& assignments)
    {
        for (const QString& assignment : assignments) {
            const QByteArray name = assignment.section(QLatin1Char('='), 0, 0).toLatin1();
            saved.append({name, qEnvironmentVariableIsSet(name.constData()), qgetenv(name.constData())});
            qputenv(name.constData(), assignment.section(QLatin1Char('='), 1).toLocal8Bit());
        }
    }
    ~ScopedEnvironment()
    {
        for (const Saved& variable : std::as_const(saved)) {
            if (variable.wasSet)
                qputenv(variable.name.constData(), variable.value);
            else
                qunsetenv(variable.name.constData());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    struct Saved
    {
        QByteArray name;
        bool wasSet;
        QByteArray value;
    };
    QList<Saved> saved;
};

} // namespace

class UpdateEngineTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void setUpFailure_data();
    void setUpFailure();
    void proxy_data();
    void proxy();
    void idleEngineIgnoresCancelAndTimer();
    void recordedWorkDirectory_data();
    void recordedWorkDirectory();

    void freshUpdate();
    void corruptFileEverywhereKeepsRunForResume();
    void userCancel_data();
    void userCancel();
    void oldCopiesOfAnAbortedRunGoWithTheNext_data();
    void oldCopiesOfAnAbortedRunGoWithTheNext();

private:
    void writeMirrors(const QList<FakeMirror*>& servers);
    void configure(Configuration& config, int version, int streams = 6);
    bool runUpdate(UpdateEngine& engine, EngineLog& log);
    ReleaseBuilder oldRelease() const;
    ReleaseBuilder newRelease(int version = 2) const;

    std::unique_ptr<QTemporaryDir> mirrorRoot;
    std::unique_ptr<FakeMirror> mirror;
};

void UpdateEngineTest::initTestCase()
{
    BANNER_SERVER = QStringLiteral("127.0.0.1");
}

void UpdateEngineTest::init()
{
    emptyAppDir();
    mirrorRoot = std::make_unique<QTemporaryDir>();
    mirror = std::make_unique<FakeMirror>();
    mirror->serveDirectory(mirrorRoot->path());
    QVERIFY(mirror->start());
}

void UpdateEngineTest::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
    mirror.reset();
    mirrorRoot.reset();
    emptyAppDir();
    // The work directories and the recorded directories of the case.
    const QStringList made{QDir::tempPath() + "/link_target", QDir::tempPath() + "/nested",
                           QDir::tempPath() + "/shared", QDir::tempPath() + "/sticky",
                           QDir::tempPath() + "/foreign",
                           QDir::tempPath() + "/korvalune_tmp_7",
                           QDir::homePath() + "/documents"};
    QFile::remove(QDir::tempPath() + "/hop");
    const QFileInfoList workDirs = QDir(QDir::tempPath()).entryInfoList(
        {QStringLiteral("korvalune_temp_*")}, QDir::AllEntries | QDir::System);
    for (const QFileInfo& entry : workDirs) {
        if (entry.isSymLink())
            QFile::remove(entry.absoluteFilePath());
        else
            QDir(entry.absoluteFilePath()).removeRecursively();
    }
    for (const QString& path : made)
        QDir(path).removeRecursively();
}

void UpdateEngineTest::writeMirrors(const QList<FakeMirror*>& servers)
{
    QList<IniWriter::Mirror> entries;
    int number = 0;
    for (FakeMirror* server : servers)
        entries.append({QStringLiteral("mirror%1").arg(++number), server->baseUrl(), QVariant()});
    QVERIFY(IniWriter::writeMirrors(appPath(QStringLiteral("mirrors.ini")), entries));
}

void UpdateEngineTest::configure(Configuration& config, int version, int streams)
{
    // Merged into update.ini: the run record of an earlier run must stay.
    QSettings settings(appPath(QStringLiteral("update.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("update/streams"), streams);
    settings.sync();
    config.updateType.channel = UpdateChannel::Stable;
    config.updateType.type = ClientType;
    config.updateType.version = version;
}

bool UpdateEngineTest::runUpdate(UpdateEngine& engine, EngineLog& log)
{
    if (!engine.initialize())
        return false;
    engine.startUpdate();
    QDeadlineTimer deadline(30000);
    while (!log.ended() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return log.events.contains(QStringLiteral("finished"));
}

// Version 1 as installed: a client program, a library, a text file, a file
// that version 2 deletes, and an unrelated file of the user's.
ReleaseBuilder UpdateEngineTest::oldRelease() const
{
    ReleaseBuilder release(ClientType, 1);
    release.addFile(QStringLiteral("bin"), QStringLiteral("kv3client_linux_x86"), "client v1");
    release.addFile(QStringLiteral("lib"), QStringLiteral("lib/libcore.so"), "core v1");
    release.addFile(QStringLiteral("data"), QStringLiteral("data/readme.txt"), "readme v1");
    release.addFile(QStringLiteral("data"), QStringLiteral("data/obsolete.txt"), "obsolete");
    return release;
}

ReleaseBuilder UpdateEngineTest::newRelease(int version) const
{
    const QByteArray number = QByteArray::number(version);
    ReleaseBuilder release(ClientType, version);
    release.addFile(QStringLiteral("bin"), QStringLiteral("kv3client_linux_x86"), "client v" + number);
    release.addPackedFile(QStringLiteral("lib"), QStringLiteral("lib/libcore.so.gz"),
                          QByteArray(100000, char('a' + version)), QStringLiteral("lib/libcore.so"));
    // The same in every later version.
    release.addFile(QStringLiteral("data"), QStringLiteral("data/readme.txt"), "readme v2");
    release.addFile(QStringLiteral("data"), QStringLiteral("data/maps/new.pak"), QByteArray(70000, 'm'),
                    ReleaseBuilder::Check::Signature);
    release.addDeletion(QStringLiteral("data/obsolete.txt"));
    return release;
}

// Three starts in a row, each stopped in its set-up: none downloads, and no
// work directory stays that no record names.
void UpdateEngineTest::setUpFailure_data()
{
    QTest::addColumn<bool>("writeMirrorList");
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("recordWritable");
    QTest::addColumn<QString>("fatalError");
    QTest::newRow("mirrors.ini missing") << false << 0 << true << "mirrors.ini is missing, cannot proceed.";
    QTest::newRow("alpha without its mirror") << true << 2 << true << QString();
    // A directory in its place: the settings can neither replace nor write
    // it, also for root.
    QTest::newRow("update.ini cannot be written")
        << true << 0 << false
        << QStringLiteral("Unable to write %1, cannot proceed: is its disk full or read-only?")
               .arg(appPath(QStringLiteral("update.ini")));
}

void UpdateEngineTest::setUpFailure()
{
    QFETCH(bool, writeMirrorList);
    QFETCH(int, channel);
    QFETCH(bool, recordWritable);
    QFETCH(QString, fatalError);

    QVERIFY(newRelease().writeMirror(mirrorRoot->path()));
    if (writeMirrorList)
        writeMirrors({mirror.get()});
    if (!recordWritable)
        QVERIFY(QDir().mkdir(appPath(QStringLiteral("update.ini"))));
    for (int start = 1; start <= 3; ++start) {
        Configuration config;
        configure(config, 2);
        config.updateType.channel = UpdateChannel(channel);
        UpdateEngine engine(config, nullptr);
        EngineLog log(engine);
        QVERIFY(!runUpdate(engine, log));
        QCOMPARE(log.fatalErrors.count(), 1);
        if (!fatalError.isEmpty())
            QCOMPARE(log.fatalErrors.first(), fatalError);
        QCOMPARE(engine.state, int(EngineState::Idle));
        QVERIFY(!engine.busy());
    }
    QCOMPARE(mirror->requestedPaths(), QStringList());
    // Where update.ini cannot be written no record can name a directory,
    // though the settings go on showing this process the one they failed
    // to write.
    QString recorded;
    const bool named = recordWritable && UpdateIniData::get(nullptr, nullptr, &recorded);
    QCOMPARE(QDir(QDir::tempPath()).entryList({QStringLiteral("korvalune_temp_*")}, QDir::AllEntries),
             named ? QStringList{QFileInfo(recorded).fileName()} : QStringList());
}

void UpdateEngineTest::proxy_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("invalid");
    // Set while the engine is made and used.
    QTest::addColumn<QStringList>("environment");
    // A request made, and the request line the fake mirror must see; the
    // mirror plays the proxy too. Empty: nothing is requested.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("requestLine");
    QTest::newRow("none") << "" << int(QNetworkProxy::NoProxy) << "" << 0 << false << QStringList() << ""
                          << "";
    QTest::newRow("host and port") << "http://proxy.example:8080" << int(QNetworkProxy::HttpProxy)
                                   << "proxy.example" << 8080 << false << QStringList() << "" << "";
    QTest::newRow("default port") << "http://proxy.example" << int(QNetworkProxy::HttpProxy)
                                  << "proxy.example" << 3128 << false << QStringList() << "" << "";
    QTest::newRow("user in the url not used") << "http://someone:secret@proxy.example:81"
                                              << int(QNetworkProxy::HttpProxy) << "proxy.example" << 81
                                              << false << QStringList() << "" << "";
    QTest::newRow("proxy that carries the requests")
        << "http://@MIRROR@" << int(QNetworkProxy::HttpProxy) << "127.0.0.1" << -1 << false << QStringList()
        << "http://mirror.invalid/7/file.bin" << "GET http://mirror.invalid/7/file.bin HTTP/1.1";
    // Nothing in the environment changes where a request goes.
    QTest::newRow("no_proxy does not bypass it")
        << "http://@MIRROR@" << int(QNetworkProxy::HttpProxy) << "127.0.0.1" << -1 << false
        << QStringList{"no_proxy=localhost,127.0.0.1,::1"} << "http://@MIRROR@/7/file.bin"
        << "GET http://@MIRROR@/7/file.bin HTTP/1.1";
    QTest::newRow("NO_PROXY does not bypass it")
        << "http://@MIRROR@" << int(QNetworkProxy::HttpProxy) << "127.0.0.1" << -1 << false
        << QStringList{"NO_PROXY=*"} << "http://@MIRROR@/7/file.bin" << "GET http://@MIRROR@/7/file.bin HTTP/1.1";
    QTest::newRow("no proxy means none from the environment")
        << "" << int(QNetworkProxy::NoProxy) << "" << 0 << false
        << QStringList{"http_proxy=http://@MIRROR@", "HTTPS_PROXY=http://@MIRROR@", "ALL_PROXY=http://@MIRROR@",
                       "all_proxy=http://@MIRROR@"}
        << "http://@MIRROR@/7/file.bin" << "GET /7/file.bin HTTP/1.1";
    QTest::newRow("not a url") << "http://[bad" << int(QNetworkProxy::DefaultProxy) << "" << 0 << true
                               << QStringList() << "" << "";
    QTest::newRow("no scheme, so no host") << "proxy.example:3128" << int(QNetworkProxy::DefaultProxy) << ""
                                           << 0 << true << QStringList() << "" << "";
}

void UpdateEngineTest::proxy()
{
    QFETCH(QString, setting);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, invalid);
    QFETCH(QStringList, environment);
    QFETCH(QString, target);
    QFETCH(QString, requestLine);
    const QString mirrorAddress = QStringLiteral("127.0.0.1:%1").arg(mirror->port());
    for (QString* text : {&setting, &target, &requestLine})
        text->replace(QStringLiteral("@MIRROR@"), mirrorAddress);
    environment.replaceInStrings(QStringLiteral("@MIRROR@"), mirrorAddress);
    if (port < 0)
        port = mirror->port();

    QVERIFY(IniWriter::write(appPath(QStringLiteral("update.ini")), {{QStringLiteral("update/proxy"), setting}}));
    const ScopedEnvironment scopedEnvironment(environment);
    Configuration config;
    UpdateEngine engine(config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    // Reported before anyone could connect, the fatal error would be lost: it
    // arrives on the first turn of the event loop instead.
    QCoreApplication::processEvents();
    const QString report = QStringLiteral("'%1' is an invalid proxy specification").arg(setting);
    QCOMPARE(fatal, invalid ? QList<QVariantList>{{report}} : QList<QVariantList>());
    const QNetworkProxy proxy = engine.findChild<QNetworkAccessManager*>()->proxy();
    QCOMPARE(int(proxy.type()), type);
    if (type == QNetworkProxy::HttpProxy) {
        QCOMPARE(proxy.hostName(), host);
        QCOMPARE(int(proxy.port()), port);
        QVERIFY(proxy.user().isEmpty());
        QVERIFY(proxy.password().isEmpty());
    }
    if (!target.isEmpty())
        QCOMPARE(requestLinesOfOneGet(*engine.findChild<QNetworkAccessManager*>(), *mirror, target),
                 QList<QByteArray>{requestLine.toLatin1()});
}

void UpdateEngineTest::idleEngineIgnoresCancelAndTimer()
{
    Configuration config;
    UpdateEngine engine(config, nullptr);
    QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);
    engine.cancelUpdate();
    QVERIFY(QMetaObject::invokeMethod(&engine, "onTimer"));
    QCOMPARE(progress.count(), 0);
    QCOMPARE(engine.state, int(EngineState::Idle));
}

namespace {
enum class RecordUse { Resume, OtherVersion, CleanUp };
}
Q_DECLARE_METATYPE(RecordUse)

// The run record names a directory to resume in (same version), to remove
// (another version) or to remove after a success. Only a work directory of
// ours is taken, in this or another TMPDIR, on a path no one else can change;
// any other is treated like a directory that is gone: a new work directory,
// nothing removed.
void UpdateEngineTest::recordedWorkDirectory_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<RecordUse>("use");
    QTest::addColumn<bool>("taken");

    // %t: the temporary root, %h: the home directory, %a: the application
    // directory.
    const QList<std::tuple<const char*, const char*, bool>> shapes{
        {"work directory of ours", "%t/korvalune_temp_7", true},
        {"home subdirectory", "%h/documents", false},
        {"installation subdirectory", "%a/userdata", false},
        {"other name in the temporary root", "%t/korvalune_tmp_7", false},
        {"number above 999", "%t/korvalune_temp_1000", false},
        {"work directory of another TMPDIR", "%t/nested/korvalune_temp_7", true},
        {"dot-dot on the way", "%t/nested/../korvalune_temp_7", false},
        {"symbolic link on the way", "%t/hop/korvalune_temp_7", false},
        {"others can write on the way", "%t/shared/korvalune_temp_7", false},
        {"sticky directory on the way", "%t/sticky/korvalune_temp_7", true},
        {"another owner on the way", "%t/foreign/korvalune_temp_7", false},
        {"symbolic link", "%t/korvalune_temp_8", false},
        {"another owner", "%t/korvalune_temp_9", false},
        {"writable by the group", "%t/korvalune_temp_10", false},
        {"gone", "%t/korvalune_temp_11", false}};
    const QList<std::pair<const char*, RecordUse>> uses{{"resume", RecordUse::Resume},
                                                        {"other version", RecordUse::OtherVersion},
                                                        {"clean-up", RecordUse::CleanUp}};
    for (const auto& [shape, dir, taken] : shapes) {
        for (const auto& [useName, use] : uses)
            QTest::addRow("%s, %s", shape, useName) << shape << dir << use << taken;
    }
}

void UpdateEngineTest::recordedWorkDirectory()
{
    QFETCH(QString, shape);
    QFETCH(QString, dir);
    QFETCH(RecordUse, use);
    QFETCH(bool, taken);

    const QString temp = QDir::tempPath();
    dir.replace("%t", temp).replace("%h", QDir::homePath()).replace("%a", appDir());
    // What must survive: the directory, or the one a link points to.
    QString contents = dir;
    if (shape == QLatin1String("symbolic link")) {
        contents = makePrivateDir(temp + "/link_target");
        QVERIFY(QFile::link(contents, dir));
    } else if (shape == QLatin1String("symbolic link on the way")) {
        contents = makePrivateDir(temp + "/link_target/korvalune_temp_7");
        QVERIFY(QFile::link(temp + "/link_target", temp + "/hop"));
    } else if (shape != QLatin1String("gone")) {
        makePrivateDir(dir);
    }
    if (shape == QLatin1String("others can write on the way"))
        QCOMPARE(::chmod(QFile::encodeName(temp + "/shared").constData(), 0777), 0);
    if (shape == QLatin1String("sticky directory on the way"))
        QCOMPARE(::chmod(QFile::encodeName(temp + "/sticky").constData(), 01777), 0);
    if (shape != QLatin1String("gone")) {
        QVERIFY(TestFiles::write(contents + "/.hidden", "h"));
        QVERIFY(TestFiles::write(contents + "/a/b/c.bin", "c"));
    }
    if (shape == QLatin1String("writable by the group"))
        QVERIFY(QFile::setPermissions(dir, QFile::permissions(dir) | QFile::WriteGroup));
    const QString owned = shape == QLatin1String("another owner on the way") ? temp + "/foreign" : dir;
    if (shape.startsWith(QLatin1String("another owner"))
        && ::chown(QFile::encodeName(owned).constData(), 4242, 4242) != 0)
        QSKIP("giving a directory another owner needs root");
    const QMap<QString, QByteArray> before = treeOf(contents);

    const ReleaseBuilder release = newRelease();
    QVERIFY(release.writeMirror(mirrorRoot->path()));
    QVERIFY(release.install(appDir()));
    writeMirrors({mirror.get()});
    UpdateIniData::modify(use == RecordUse::OtherVersion ? 41 : 2, dir, ClientType);

    Configuration config;
    configure(config, 2);
    UpdateEngine engine(config, nullptr);
    EngineLog log(engine);
    if (use == RecordUse::CleanUp) {
        // The record is turned to the directory while the run goes on; the
        // clean-up after its success reads it.
        connect(&engine, &UpdateEngine::message, &engine, [&] {
            if (engine.state == EngineState::Running)
                UpdateIniData::modify(2, dir, ClientType);
        });
        QVERIFY(runUpdate(engine, log));
        QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
        // No record names the run's own directory any more: it goes too.
        QVERIFY(!QFileInfo::exists(config.tempDir));
    } else {
        QVERIFY(engine.initialize());
        QString recordedDir;
        QVERIFY(UpdateIniData::get(nullptr, nullptr, &recordedDir));
        QCOMPARE(recordedDir, config.tempDir);
        QCOMPARE(config.tempDir == dir, taken && use == RecordUse::Resume);
        QStringList expected;
        if (taken && use == RecordUse::Resume)
            expected << "Previous update session for v. 2 found";
        if (taken && use == RecordUse::OtherVersion)
            expected << QStringLiteral("Cleanup previous session (v. 41, %1) files...").arg(dir) << "Ok";
        QCOMPARE(log.lines, expected);
    }

    const bool removed = taken && use != RecordUse::Resume;
    QCOMPARE(QFileInfo::exists(dir), !removed && shape != QLatin1String("gone"));
    if (!removed)
        QCOMPARE(treeOf(contents), before);
}

void UpdateEngineTest::freshUpdate()
{
    const ReleaseBuilder release = newRelease();
    QVERIFY(release.writeMirror(mirrorRoot->path()));
    QVERIFY(oldRelease().install(appDir()));
    QVERIFY(TestFiles::write(appPath(QStringLiteral("data/user_notes.txt")), "mine"));
    writeMirrors({mirror.get()});

    Configuration config;
    configure(config, 2);
    UpdateEngine engine(config, nullptr);
    EngineLog log(engine);
    QSignalSpy progress(&engine, &UpdateEngine::updateProgress);
    QVERIFY(runUpdate(engine, log));
    QVERIFY(!engine.busy());
    QCOMPARE(engine.state, int(EngineState::Finished));

    const QMap<QString, QByteArray> tree = snapshot();
    QCOMPARE(tree.value(QStringLiteral("kv3client_linux_x86")), QByteArray("client v2"));
    QCOMPARE(tree.value(QStringLiteral("lib/libcore.so")), QByteArray(100000, 'c'));
    QCOMPARE(tree.value(QStringLiteral("data/readme.txt")), QByteArray("readme v2"));
    QCOMPARE(tree.value(QStringLiteral("data/maps/new.pak")), QByteArray(70000, 'm'));
    QCOMPARE(tree.value(QStringLiteral("data/user_notes.txt")), QByteArray("mine"));
    QVERIFY(!tree.contains(QStringLiteral("data/obsolete.txt")));
    for (const QString& path : tree.keys())
        QVERIFY2(!path.startsWith(QLatin1String("old/_old_")), qPrintable(path));

    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    QVERIFY(!QFileInfo::exists(config.tempDir));
    QCOMPARE(progress.last().at(0).toDouble(), 1.0);

    const QStringList expectedOrder{QStringLiteral("Starting update process"),
                                    QStringLiteral("Remove temporary files..."),
                                    QStringLiteral("Temporary files removed."),
                                    QStringLiteral("Update successfully finished")};
    int at = -1;
    for (const QString& line : expectedOrder) {
        const int found = log.lines.indexOf(line, at + 1);
        QVERIFY2(found > at, qPrintable(line));
        at = found;
    }
    QCOMPARE(log.events.mid(log.events.size() - 2),
             (QStringList{QStringLiteral("progress 0 0 0 0"), QStringLiteral("finished")}));
}

void UpdateEngineTest::corruptFileEverywhereKeepsRunForResume()
{
    const ReleaseBuilder release = newRelease();
    QVERIFY(release.writeMirror(mirrorRoot->path()));
    QVERIFY(oldRelease().install(appDir()));
    FakeMirror second;
    second.serveDirectory(mirrorRoot->path());
    QVERIFY(second.start());
    const QString spoiled = QStringLiteral("/2/data/data/readme.txt");
    const QByteArray bad = FakeMirror::corrupted(release.download(QStringLiteral("data"),
                                                                  QStringLiteral("data/readme.txt")));
    mirror->setResponse(spoiled, FakeMirror::Response::ok(bad));
    second.setResponse(spoiled, FakeMirror::Response::ok(bad));
    writeMirrors({mirror.get(), &second});
    const QMap<QString, QByteArray> before = snapshot();

    Configuration config;
    configure(config, 2, 1);
    QString workDir;
    {
        UpdateEngine engine(config, nullptr);
        EngineLog log(engine);
        QVERIFY(!runUpdate(engine, log));
        QCOMPARE(engine.state, int(EngineState::Canceled));
        QVERIFY(!log.lines.contains(QStringLiteral("User aborted update")));
        QCOMPARE(log.events.mid(log.events.size() - 2),
                 (QStringList{QStringLiteral("progress 0 0 0 0"), QStringLiteral("canceled")}));
        workDir = config.tempDir;
    }
    QCOMPARE(snapshot(), before);
    QString recorded;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &recorded));
    QCOMPARE(recorded, workDir);
    QVERIFY(QFileInfo(workDir).isDir());

    // The mirrors are mended; the next run resumes and fetches only what
    // was not verified yet.
    FakeMirror mended;
    mended.serveDirectory(mirrorRoot->path());
    QVERIFY(mended.start());
    writeMirrors({&mended});
    Configuration again;
    configure(again, 2, 1);
    UpdateEngine engine(again, nullptr);
    EngineLog log(engine);
    QVERIFY(runUpdate(engine, log));
    QCOMPARE(again.tempDir, workDir);
    QVERIFY(mended.requestedPaths().contains(spoiled));
    QCOMPARE(mended.requestCount(QStringLiteral("/2/bin/kv3client_linux_x86")), 0);
    QCOMPARE(mended.requestCount(QStringLiteral("/2/client_linux_x86.ini")), 0);
    QCOMPARE(snapshot().value(QStringLiteral("data/readme.txt")), QByteArray("readme v2"));
}

void UpdateEngineTest::userCancel_data()
{
    QTest::addColumn<int>("streams");
    QTest::addColumn<bool>("userAbortLine");
    QTest::addColumn<bool>("recordDropped");
    QTest::newRow("one download running") << 1 << true << false;
    QTest::newRow("several downloads running") << 3 << false << false;
    QTest::newRow("record dropped during the run") << 1 << true << true;
}

// With one transfer the abort is the user's; with several, the transfers
// cancelled under the others make the run end as an error. The work
// directory stays for the next run while the record names it.
void UpdateEngineTest::userCancel()
{
    QFETCH(int, streams);
    QFETCH(bool, userAbortLine);
    QFETCH(bool, recordDropped);

    const ReleaseBuilder release = newRelease();
    QVERIFY(release.writeMirror(mirrorRoot->path()));
    QVERIFY(oldRelease().install(appDir()));
    QList<FakeMirror*> servers{mirror.get()};
    std::vector<std::unique_ptr<FakeMirror>> extra;
    for (int i = 1; i < streams; ++i) {
        extra.push_back(std::make_unique<FakeMirror>());
        extra.back()->serveDirectory(mirrorRoot->path());
        QVERIFY(extra.back()->start());
        servers << extra.back().get();
    }
    for (FakeMirror* server : servers) {
        for (const QString& path : {QStringLiteral("/2/bin/kv3client_linux_x86"),
                                    QStringLiteral("/2/data/data/readme.txt"),
                                    QStringLiteral("/2/lib/lib/libcore.so.gz"),
                                    QStringLiteral("/2/data/data/maps/new.pak")}) {
            FakeMirror::Response held = FakeMirror::Response::ok(QByteArray(10, 'x'));
            held.hold = true;
            server->setResponse(path, held);
        }
    }
    writeMirrors(servers);
    const QMap<QString, QByteArray> before = snapshot();

    Configuration config;
    configure(config, 2, streams);
    UpdateEngine engine(config, nullptr);
    EngineLog log(engine);
    QVERIFY(engine.initialize());
    engine.startUpdate();
    auto held = [&] {
        int count = 0;
        for (FakeMirror* server : servers)
            count += server->heldCount();
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(held(), streams, 10000);
    QVERIFY(engine.busy());
    if (recordDropped)
        UpdateIniData::cleanup();
    engine.reset(); // a live run is never torn down from under itself
    QCOMPARE(engine.state, int(EngineState::Running));
    engine.cancelUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(log.ended(), 10000);
    QVERIFY(!engine.busy());
    engine.reset();
    QCOMPARE(engine.state, int(EngineState::Idle));

    QCOMPARE(log.events.last(), QStringLiteral("canceled"));
    QCOMPARE(log.lines.contains(QStringLiteral("User aborted update")), userAbortLine);
    QCOMPARE(snapshot(), before);
    QCOMPARE(UpdateIniData::get(nullptr, nullptr, nullptr), !recordDropped);
    QCOMPARE(QFileInfo::exists(config.tempDir), !recordDropped);
}

void UpdateEngineTest::oldCopiesOfAnAbortedRunGoWithTheNext_data()
{
    QTest::addColumn<int>("nextVersion");
    QTest::addColumn<bool>("otherTmpDir");
    QTest::newRow("same version") << 2 << false;
    QTest::newRow("same version, another TMPDIR") << 2 << true;
    QTest::newRow("another version") << 3 << false;
    QTest::newRow("another version, another TMPDIR") << 3 << true;
}

// A user abort after the installation keeps the old copies it made. The next
// run resumes it (same version: every file is current) or first puts its
// old copies back (another version, which has the same readme: nothing else
// would take its old copy); it succeeds, from whatever TMPDIR, and leaves no
// old copy and no work directory behind.
void UpdateEngineTest::oldCopiesOfAnAbortedRunGoWithTheNext()
{
    QFETCH(int, nextVersion);
    QFETCH(bool, otherTmpDir);
    QVERIFY(newRelease().writeMirror(mirrorRoot->path()));
    QVERIFY(newRelease(3).writeMirror(mirrorRoot->path()));
    QVERIFY(oldRelease().install(appDir()));
    writeMirrors({mirror.get()});

    Configuration config;
    configure(config, 2);
    {
        UpdateEngine engine(config, nullptr);
        EngineLog log(engine);
        connect(&engine, &UpdateEngine::message, &engine, [&](const QString& line) {
            if (line == QLatin1String("Starting deleting files"))
                engine.cancelUpdate();
        });
        QVERIFY(!runUpdate(engine, log));
        QVERIFY(log.lines.contains(QStringLiteral("User aborted update")));
    }
    QCOMPARE(TestFiles::read(appPath(QStringLiteral("old/_old_readme.txt"))), QByteArray("readme v1"));

    const QByteArray tmpDir = qgetenv("TMPDIR");
    QTemporaryDir otherTmp;
    const auto restoreTmpDir = qScopeGuard([&] { qputenv("TMPDIR", tmpDir); });
    if (otherTmpDir)
        qputenv("TMPDIR", QFile::encodeName(otherTmp.path()));
    Configuration again;
    configure(again, nextVersion);
    UpdateEngine engine(again, nullptr);
    EngineLog log(engine);
    QVERIFY(runUpdate(engine, log));
    const QStringList takeOver = nextVersion == 2
        ? QStringList{QStringLiteral("Previous update session for v. 2 found")}
        : QStringList{QStringLiteral("Cleanup previous session (v. 2, %1) files...").arg(config.tempDir),
                      QStringLiteral("Ok")};
    QCOMPARE(log.lines.mid(0, takeOver.size()), takeOver);
    QVERIFY(!QFileInfo::exists(config.tempDir));
    QVERIFY(!QFileInfo::exists(again.tempDir));
    const QMap<QString, QByteArray> tree = snapshot();
    QCOMPARE(tree.value(QStringLiteral("data/readme.txt")), QByteArray("readme v2"));
    QCOMPARE(tree.value(QStringLiteral("kv3client_linux_x86")), "client v" + QByteArray::number(nextVersion));
    QVERIFY(!tree.contains(QStringLiteral("data/obsolete.txt")));
    for (const QString& path : tree.keys())
        QVERIFY2(!path.startsWith(QLatin1String("old/_old_")), qPrintable(path));
}

static TestRegistration registration("UpdateEngineTest", [] { return new UpdateEngineTest; });

#include "tst_updateengine.moc"
