#include "ServiceOptions.h"

#include <QStandardPaths>
#include <QTest>

using namespace pixavella::names;
using namespace Qt::StringLiterals;

class TestServiceOptions : public QObject {
    Q_OBJECT

private slots:
    void readsFlags();
    void readsPostgresUrls();
    void refusesBadFlags_data();
    void refusesBadFlags();
};

namespace {

std::variant<ServiceOptions, ServiceOptions::Help, ServiceOptions::Invalid>
parse(const QStringList& flags)
{
    return ServiceOptions::parse(QStringList{u"pixavella-names"_s} + flags);
}

} // namespace

void TestServiceOptions::readsFlags()
{
    const auto parsed = parse({u"--listen"_s, u"[::1]:0"_s, u"--immich-url"_s,
                               u"https://photos.example.org/immich/"_s, u"--prefix"_s, u"/"_s,
                               u"--database"_s, u"relative/names.sqlite"_s});
    QVERIFY(std::holds_alternative<ServiceOptions>(parsed));
    const auto& options = std::get<ServiceOptions>(parsed);
    QCOMPARE(options.listenHost, u"::1"_s);
    QCOMPARE(options.listenPort, 0);
    QCOMPARE(options.prefix, QString());
    QCOMPARE(options.database.sqlitePath, u"relative/names.sqlite"_s);
    QVERIFY(std::holds_alternative<ServiceOptions::Help>(parse({u"--help"_s})));

    const auto nested = parse({u"--immich-url"_s, u"http://h"_s, u"--prefix"_s, u"/a/b/"_s});
    QCOMPARE(std::get<ServiceOptions>(nested).prefix, u"/a/b"_s);
}

void TestServiceOptions::readsPostgresUrls()
{
    const auto tcp =
        DatabaseLocation::parse(u"postgresql://names:p%40ss%3Aw%2Frd@db.lan:6543/photos"_s);
    QVERIFY(std::holds_alternative<DatabaseLocation>(tcp));
    const auto& server = std::get<DatabaseLocation>(tcp);
    QCOMPARE(server.kind, DatabaseLocation::Kind::Postgres);
    QCOMPARE(server.host, u"db.lan"_s);
    QCOMPARE(server.port, 6543);
    QCOMPARE(server.user, u"names"_s);
    QCOMPARE(server.password, u"p@ss:w/rd"_s);
    QCOMPARE(server.databaseName, u"photos"_s);
    QVERIFY(!server.describe().contains(u"p@ss"_s));

    const auto socket =
        DatabaseLocation::parse(u"postgres://names@/photos?host=/run/postgresql&sslmode=disable"_s);
    QVERIFY(std::holds_alternative<DatabaseLocation>(socket));
    QCOMPARE(std::get<DatabaseLocation>(socket).host, u"/run/postgresql"_s);
    QCOMPARE(std::get<DatabaseLocation>(socket).port, 5432);
    QCOMPARE(std::get<DatabaseLocation>(socket).connectOptions, u"sslmode=disable"_s);
}

void TestServiceOptions::refusesBadFlags_data()
{
    QTest::addColumn<QStringList>("flags");
    const QString immich = u"--immich-url=http://127.0.0.1:2283"_s;
    QTest::newRow("no Immich URL") << QStringList{};
    QTest::newRow("Immich URL not http") << QStringList{u"--immich-url=ftp://h"_s};
    QTest::newRow("Immich URL without host") << QStringList{u"--immich-url=http://"_s};
    QTest::newRow("listen without port") << QStringList{immich, u"--listen=localhost"_s};
    QTest::newRow("listen port out of range") << QStringList{immich, u"--listen=127.0.0.1:70000"_s};
    QTest::newRow("prefix not a path") << QStringList{immich, u"--prefix=names?x"_s};
    QTest::newRow("PostgreSQL without database")
        << QStringList{immich, u"--database=postgresql://h/"_s};
    QTest::newRow("unknown flag") << QStringList{immich, u"--port=1"_s};
    QTest::newRow("stray argument") << QStringList{immich, u"names.sqlite"_s};
}

void TestServiceOptions::refusesBadFlags()
{
    QFETCH(QStringList, flags);
    const auto parsed = parse(flags);
    QVERIFY(std::holds_alternative<ServiceOptions::Invalid>(parsed));
    QVERIFY(!std::get<ServiceOptions::Invalid>(parsed).message.isEmpty());
}

QTEST_GUILESS_MAIN(TestServiceOptions)
#include "TestServiceOptions.moc"
