#pragma once

#include "ConnectionLimits.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <variant>

namespace pixavella::names {

// Where the names are kept: a SQLite file, or a PostgreSQL server shared by several instances.
struct DatabaseLocation {
    enum class Kind { Sqlite, Postgres };
    Kind kind = Kind::Sqlite;
    QString sqlitePath;
    QString host; // name, address, or a Unix-socket directory (starts with "/")
    int port = 5432;
    QString user;
    QString password;
    QString databaseName;
    // libpq options taken from the URL query ("sslmode=require;connect_timeout=5").
    QString connectOptions;

    // "postgresql://user:pass@host:port/db[?host=/socket/dir&sslmode=…]" or a file path.
    static std::variant<DatabaseLocation, QString> parse(const QString& text);
    // For messages: never carries the password.
    QString describe() const;
};

struct ServiceOptions {
    QString listenHost = QStringLiteral("127.0.0.1");
    int listenPort = 8088; // 0: any free port
    QUrl immichUrl;
    DatabaseLocation database;
    QString prefix = QStringLiteral("/pixavella-names"); // empty: served at the root
    ConnectionLimits limits;

    struct Help {
        QString text;
    };
    struct Invalid {
        QString message;
    };
    // `arguments` includes the program name first, as QCoreApplication::arguments() gives it.
    static std::variant<ServiceOptions, Help, Invalid> parse(const QStringList& arguments);

    static QString defaultSqlitePath();
};

} // namespace pixavella::names
