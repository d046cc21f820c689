#include "ServiceOptions.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrlQuery>

namespace pixavella::names {

namespace {

struct HostPort {
    QString host;
    int port = 0;
};

std::optional<HostPort> parseListen(const QString& text)
{
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const int port = text.mid(colon + 1).toInt(&ok);
    if (!ok || port < 0 || port > 65535 || host.isEmpty())
        return std::nullopt;
    return HostPort{host, port};
}

std::optional<QString> normalisedPrefix(QString prefix)
{
    static const QRegularExpression allowed(QStringLiteral("^(/[A-Za-z0-9._~-]+)*/?$"));
    if (prefix.isEmpty())
        return QString();
    if (!allowed.match(prefix).hasMatch())
        return std::nullopt;
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    return prefix;
}

} // namespace

QString ServiceOptions::defaultSqlitePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/pixavella-names/names.sqlite");
}

std::variant<DatabaseLocation, QString> DatabaseLocation::parse(const QString& text)
{
    DatabaseLocation location;
    if (!text.startsWith(QLatin1String("postgresql://")) &&
        !text.startsWith(QLatin1String("postgres://"))) {
        if (text.isEmpty())
            return QStringLiteral("--database: empty path");
        location.sqlitePath = text;
        return location;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return QStringLiteral("--database: not a valid PostgreSQL URL");
    location.kind = Kind::Postgres;
    location.host = url.host(QUrl::FullyDecoded);
    location.port = url.port(5432);
    location.user = url.userName(QUrl::FullyDecoded);
    location.password = url.password(QUrl::FullyDecoded);
    location.databaseName = url.path(QUrl::FullyDecoded).mid(1);
    QStringList options;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto& [key, value] : items) {
        if (key == QLatin1String("host"))
            location.host = value;
        else if (key.contains(u';') || key.contains(u'=') || value.contains(u';'))
            return QStringLiteral("--database: unsupported option \"%1\"").arg(key);
        else
            options << key + u'=' + value;
    }
    location.connectOptions = options.join(u';');
    if (location.host.isEmpty())
        location.host = QStringLiteral("/var/run/postgresql");
    if (location.databaseName.isEmpty() || location.databaseName.contains(u'/'))
        return QStringLiteral("--database: the URL must name one database, as in "
                              "postgresql://user:password@host:5432/names");
    return location;
}

QString DatabaseLocation::describe() const
{
    if (kind == Kind::Sqlite)
        return QStringLiteral("SQLite file %1").arg(sqlitePath);
    return QStringLiteral("PostgreSQL database \"%1\" on %2:%3 as \"%4\"")
        .arg(databaseName, host)
        .arg(port)
        .arg(user);
}

std::variant<ServiceOptions, ServiceOptions::Help, ServiceOptions::Invalid>
ServiceOptions::parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Keeps the names Pixavella users give to their Immich photos. Every "
                       "request is authenticated with the caller's Immich API key."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Address and port to serve on (port 0: any free port). Default "
                       "127.0.0.1:8088."),
        QStringLiteral("HOST:PORT"));
    const QCommandLineOption immich(
        QStringLiteral("immich-url"),
        QStringLiteral("Address of the Immich server that checks API keys, without \"/api\" "
                       "(required), for example http://127.0.0.1:2283."),
        QStringLiteral("URL"));
    const QCommandLineOption database(
        QStringLiteral("database"),
        QStringLiteral("SQLite file, or postgresql://user:password@host:port/database. "
                       "Default %1.")
            .arg(defaultSqlitePath()),
        QStringLiteral("PATH|URL"));
    const QCommandLineOption prefix(
        QStringLiteral("prefix"),
        QStringLiteral("Path under which the service answers (\"/\" for the root). Default "
                       "/pixavella-names."),
        QStringLiteral("PATH"));
    const ConnectionLimits defaults;
    const QCommandLineOption perAddress(
        QStringLiteral("max-connections-per-address"),
        QStringLiteral("Simultaneous connections accepted from one client address (IPv6: one "
                       "/64); further ones are answered 503 and closed. 0: no limit. Default "
                       "%1. Behind a reverse proxy every connection comes from the proxy.")
            .arg(defaults.perAddress),
        QStringLiteral("N"));
    const QCommandLineOption headerTimeout(
        QStringLiteral("header-timeout"),
        QStringLiteral("Seconds a client has to send a request's whole head, however it trickles "
                       "in; then it is answered 408 and closed. Default %1.")
            .arg(defaults.headerTimeout.count()),
        QStringLiteral("SECONDS"));
    parser.addOptions({help, listen, immich, database, prefix, perAddress, headerTimeout});

    if (!parser.parse(arguments))
        return Invalid{parser.errorText()};
    if (parser.isSet(help))
        return Help{parser.helpText()};
    if (!parser.positionalArguments().isEmpty())
        return Invalid{QStringLiteral("unexpected argument \"%1\"")
                           .arg(parser.positionalArguments().constFirst())};

    ServiceOptions options;
    if (parser.isSet(listen)) {
        const auto hostPort = parseListen(parser.value(listen));
        if (!hostPort)
            return Invalid{QStringLiteral("--listen: expected HOST:PORT, got \"%1\"")
                               .arg(parser.value(listen))};
        options.listenHost = hostPort->host;
        options.listenPort = hostPort->port;
    }

    if (!parser.isSet(immich))
        return Invalid{QStringLiteral("--immich-url is required")};
    options.immichUrl = QUrl(parser.value(immich), QUrl::StrictMode);
    const QString scheme = options.immichUrl.scheme();
    if (!options.immichUrl.isValid() || options.immichUrl.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        options.immichUrl.hasQuery() || options.immichUrl.hasFragment())
        return Invalid{QStringLiteral("--immich-url: expected an http:// or https:// address, "
                                      "got \"%1\"")
                           .arg(parser.value(immich))};

    auto location = DatabaseLocation::parse(parser.isSet(database) ? parser.value(database)
                                                                   : defaultSqlitePath());
    if (auto* message = std::get_if<QString>(&location))
        return Invalid{*message};
    options.database = std::get<DatabaseLocation>(location);

    if (parser.isSet(prefix)) {
        const auto normalised = normalisedPrefix(parser.value(prefix));
        if (!normalised)
            return Invalid{QStringLiteral("--prefix: expected a path such as /pixavella-names, "
                                          "got \"%1\"")
                               .arg(parser.value(prefix))};
        options.prefix = *normalised;
    }

    if (parser.isSet(perAddress)) {
        bool ok = false;
        const int limit = parser.value(perAddress).toInt(&ok);
        if (!ok || limit < 0 || limit > defaults.total)
            return Invalid{QStringLiteral("--max-connections-per-address: expected 0 to %1, got "
                                          "\"%2\"")
                               .arg(defaults.total)
                               .arg(parser.value(perAddress))};
        options.limits.perAddress = limit;
    }
    if (parser.isSet(headerTimeout)) {
        bool ok = false;
        const int seconds = parser.value(headerTimeout).toInt(&ok);
        if (!ok || seconds < 1 || seconds > 3600)
            return Invalid{QStringLiteral("--header-timeout: expected 1 to 3600 seconds, got "
                                          "\"%1\"")
                               .arg(parser.value(headerTimeout))};
        options.limits.headerTimeout = std::chrono::seconds(seconds);
    }
    return options;
}

} // namespace pixavella::names
