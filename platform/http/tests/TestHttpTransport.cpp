// The session below HTTP. A download that arrives in pieces is stored whole. An upload file is
// sent exactly and its answer read whole however the server frames it, the same whether the
// session sends it itself or through Qt (behind a proxy). Each failure is reported as the same
// network error, a download left unfinished leaves no file behind, and a cancel ends an upload
// at once wherever it waits.
#include "HttpFileUpload.h"
#include "HttpRequest.h"
#include "HttpSession.h"
#include "HttpUploadBody.h"
#include "RawSocketServer.h"

#include <QFile>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>

#include <optional>

using namespace pixavella;
using pixavella::testing::RawSocketServer;

namespace {

// One request's answer, waited for at most 15 s.
class Awaited {
public:
    std::shared_ptr<HttpTask> start(const HttpRequest& request)
    {
        return HttpSession::shared().start(request, [state = m_state](HttpReply r) {
            state->reply = std::move(r);
            state->done.release();
        });
    }
    std::optional<HttpReply> wait()
    {
        if (!m_state->done.tryAcquire(1, 15'000))
            return std::nullopt;
        return m_state->reply;
    }

private:
    struct State {
        HttpReply reply;
        QSemaphore done;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

std::optional<HttpReply> run(const HttpRequest& request)
{
    Awaited answer;
    answer.start(request);
    return answer.wait();
}

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 4099) % 256);
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Reads up to the end of a request's head.
QByteArray readHead(int fd)
{
    QByteArray head;
    char c;
    while (!head.endsWith("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    return head;
}

// Waits for the client to close its side, discarding what it sends; false after 15 s without
// a byte.
bool drainUntilClosed(int fd)
{
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 15'000) > 0) {
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

// Points every http URL but loopback ones at `port` while alive.
class ProxyAt {
public:
    explicit ProxyAt(quint16 port)
    {
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
    }
    ~ProxyAt() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }
};

} // namespace

class TestHttpTransport : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Only a plain upload of a file, straight to the server, skips Qt; the rest keeps Qt's
    // handling (TLS, credentials in the URL, proxies, downloads to a file).
    void whichRequestsSkipQt()
    {
        const auto upload = [](const QString& url) {
            HttpRequest r;
            r.url = QUrl(url);
            r.method = "POST";
            r.uploadFile = QStringLiteral("/tmp/photo.jpg");
            return r;
        };
        QVERIFY(HttpFileUpload::handles(upload("http://127.0.0.1:2283/api/assets")));
        QVERIFY(!HttpFileUpload::handles(upload("https://photos.example/api/assets")));
        QVERIFY(!HttpFileUpload::handles(upload("http://me:secret@127.0.0.1/api/assets")));
        HttpRequest noFile = upload("http://127.0.0.1/api/assets");
        noFile.uploadFile.clear();
        QVERIFY(!HttpFileUpload::handles(noFile));
        HttpRequest download = upload("http://127.0.0.1/api/assets");
        download.downloadFile = QStringLiteral("/tmp/out");
        QVERIFY(!HttpFileUpload::handles(download));
        QVERIFY(HttpFileUpload::handles(upload("http://photos.lan/api/assets")));
        {
            // Qt never sends loopback requests through a proxy: a server on the network.
            ProxyAt proxy(3128);
            QVERIFY(!HttpFileUpload::handles(upload("http://photos.lan/api/assets")));
        }

        HttpReply moved;
        moved.status = 308;
        QVERIFY(!HttpFileUpload::isRedirect(moved)); // nowhere to go
        moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("http://x/")));
        QVERIFY(HttpFileUpload::isRedirect(moved));
        moved.status = 304;
        QVERIFY(!HttpFileUpload::isRedirect(moved));
    }

    void downloadStoredWhole()
    {
        // Several write blocks of the session, sent in pieces of another size, ending inside
        // a block.
        const QByteArray body = pattern(2 * 1024 * 1024 + 300'007);
        RawSocketServer raw([&body](int fd) {
            RawSocketServer::readRequest(fd);
            RawSocketServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                              QByteArray::number(body.size()) + "\r\n\r\n");
            for (qsizetype at = 0; at < body.size(); at += 77'777)
                RawSocketServer::writeAll(fd, body.mid(at, 77'777));
        });
        HttpRequest request;
        request.downloadFile = m_dir.filePath(QStringLiteral("original.bin"));
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(raw.port()));
        std::optional<HttpReply> answered = run(request);
        QVERIFY(answered);
        const HttpReply& reply = *answered;
        QVERIFY(reply.isSuccess());
        QCOMPARE(reply.downloadedFile, request.downloadFile);
        QFile file(request.downloadFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == body);
    }

    void uploadAnswered_data()
    {
        QTest::addColumn<bool>("throughQt");
        QTest::addColumn<QByteArray>("answer"); // written in small pieces
        QTest::addColumn<bool>("early");        // written after the head, the body left unread
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("joined"); // the X-A header: repeated ones joined
        for (const bool qt : {false, true}) {
            const QByteArray way = qt ? "Qt, " : "direct, ";
            QTest::newRow(way + "length")
                << qt
                << QByteArray("HTTP/1.1 201 Created\r\nContent-Length: 10\r\nX-A: 1\r\n"
                              "x-a: 2\r\n\r\n{\"id\":\"a\"}")
                << false << 201 << QByteArray("{\"id\":\"a\"}") << QByteArray("1, 2");
            QTest::newRow(way + "chunked, trailer")
                << qt
                << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 3\r\n\r\n"
                              "5\r\nhello\r\n3;ext=1\r\n ab\r\n0\r\nTrailer: x\r\n\r\n")
                << false << 200 << QByteArray("hello ab") << QByteArray("3");
            QTest::newRow(way + "up to the close")
                << qt << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end")
                << false << 200 << QByteArray("to the end") << QByteArray();
            QTest::newRow(way + "after an interim answer")
                << qt
                << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                              "Content-Length: 2\r\n\r\n{}")
                << false << 201 << QByteArray("{}") << QByteArray();
            // A refusal before the body: the sender stops, and the answer is the refusal. Qt
            // keeps waiting to send the rest.
            if (!qt)
                QTest::newRow(way + "refused before the body")
                    << qt << QByteArray("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\n\r\nbig")
                    << true << 413 << QByteArray("big") << QByteArray();
        }
    }
    void uploadAnswered()
    {
        QFETCH(bool, throughQt);
        QFETCH(QByteArray, answer);
        QFETCH(bool, early);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, joined);
        // Larger than what the sockets hold, for the refusal.
        const QByteArray content = early ? QByteArray(48 << 20, 'u') : pattern(3 * 1024 * 1024 + 5);
        const QString path = m_dir.filePath(QStringLiteral("upload.bin"));
        writeFile(path, content);

        RawSocketServer::Request received;
        QSemaphore answeredEarly;
        RawSocketServer raw([&](int fd) {
            if (early) {
                received.head = readHead(fd);
            } else {
                received = RawSocketServer::readRequest(fd);
            }
            for (qsizetype at = 0; at < answer.size(); at += 5) {
                RawSocketServer::writeAll(fd, answer.mid(at, 5));
                ::usleep(200);
            }
            ::shutdown(fd, SHUT_WR);
            if (early)
                answeredEarly.tryAcquire(1, 15'000); // reads nothing more until answered
            drainUntilClosed(fd);
        });
        HttpRequest request;
        request.method = "POST";
        request.url = QUrl(QStringLiteral("http://%1:%2/api/assets")
                               .arg(throughQt ? "upload.test" : "127.0.0.1")
                               .arg(raw.port()));
        request.setHeader("x-api-key", "key");
        request.setHeader("Content-Type", "multipart/form-data; boundary=B");
        request.uploadFile = path;
        request.uploadHead = "--B\r\nfields\r\n";
        request.uploadTail = "\r\n--B--\r\n";
        std::optional<ProxyAt> proxy;
        if (throughQt)
            proxy.emplace(raw.port());
        const std::optional<HttpReply> answered = run(request);
        answeredEarly.release();
        QVERIFY(answered);
        const HttpReply& reply = *answered;
        QVERIFY2(!reply.transportError,
                 reply.transportError ? qPrintable(reply.transportError->description) : "");
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        QCOMPARE(reply.header("x-a"), joined);

        const qsizetype length =
            request.uploadHead.size() + content.size() + request.uploadTail.size();
        QCOMPARE(received.header("content-length"), QByteArray::number(length));
        QCOMPARE(received.header("x-api-key"), QByteArray("key"));
        if (!early)
            QVERIFY(received.body == request.uploadHead + content + request.uploadTail);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("server"); // what the server does, or the URL to ask
        QTest::addColumn<bool>("upload");    // an upload file, or a body and a download file
        QTest::addColumn<int>("code");
        for (const bool upload : {false, true}) {
            const QByteArray way = upload ? "upload, " : "download, ";
            QTest::newRow(way + "refused")
                << "refused" << upload << int(QNetworkReply::ConnectionRefusedError);
            QTest::newRow(way + "dropped")
                << "drop" << upload << int(QNetworkReply::RemoteHostClosedError);
            QTest::newRow(way + "truncated")
                << "truncate" << upload << int(QNetworkReply::RemoteHostClosedError);
            QTest::newRow(way + "silent") << "silent" << upload << int(QNetworkReply::TimeoutError);
            // Refused before anything is sent, so the value cannot add headers of its own.
            QTest::newRow(way + "line break in a header")
                << "linebreak" << upload << int(QNetworkReply::ProtocolInvalidOperationError);
        }
        // Only HTTP: a file URL must never be read as if it were an answer.
        QTest::newRow("file scheme")
            << "file:///etc/hostname" << false << int(QNetworkReply::ProtocolUnknownError);
        // Reset while the body is being sent.
        QTest::newRow("upload, reset while sending")
            << "reset" << true << int(QNetworkReply::RemoteHostClosedError);
    }
    void failures()
    {
        QFETCH(QString, server);
        QFETCH(bool, upload);
        QFETCH(int, code);
        RawSocketServer raw([server](int fd) {
            if (server == QLatin1String("reset")) {
                readHead(fd);
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
            RawSocketServer::readRequest(fd);
            if (server == QLatin1String("truncate"))
                RawSocketServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                                                  QByteArray(1000, 'x'));
        });
        QTcpServer listener; // accepts connections in the kernel, never answers
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        HttpRequest request;
        request.method = "POST";
        if (upload) {
            request.uploadFile = m_dir.filePath(QStringLiteral("failing-upload.bin"));
            writeFile(request.uploadFile, QByteArray(server == u"reset" ? 48 << 20 : 100'000, 'u'));
        } else {
            request.body = "{}";
            request.downloadFile = m_dir.filePath(QStringLiteral("partial.bin"));
        }
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(raw.port()));
        if (server == QLatin1String("refused") || server == QLatin1String("silent"))
            request.url.setPort(listener.serverPort());
        if (server == QLatin1String("silent"))
            request.timeoutMs = 300;
        if (server == QLatin1String("refused"))
            listener.close();
        else if (server.contains(':'))
            request.url = QUrl(server);
        if (server == QLatin1String("linebreak"))
            request.setHeader("x-api-key", "key\r\nX-Injected: 1");

        std::optional<HttpReply> answered = run(request);
        QVERIFY(answered);
        const HttpReply& reply = *answered;
        QVERIFY(reply.transportError);
        QCOMPARE(reply.transportError->domain, ErrorDomain::Network);
        QCOMPARE(reply.transportError->code, code);
        QVERIFY(!reply.hasResponse());
        if (!upload)
            QVERIFY(!QFile::exists(request.downloadFile));
    }

    void cancelEndsUpload_data()
    {
        QTest::addColumn<bool>("whileSending"); // or while waiting for the answer
        QTest::newRow("while sending") << true;
        QTest::newRow("while waiting for the answer") << false;
    }
    void cancelEndsUpload()
    {
        QFETCH(bool, whileSending);
        const QString path = m_dir.filePath(QStringLiteral("cancelled.bin"));
        writeFile(path, QByteArray(whileSending ? 48 << 20 : 1000, 'u'));
        QSemaphore arrived;
        QSemaphore closed;
        RawSocketServer raw([&](int fd) {
            if (whileSending)
                readHead(fd);
            else
                RawSocketServer::readRequest(fd);
            arrived.release();
            if (drainUntilClosed(fd))
                closed.release();
        });
        HttpRequest request;
        request.method = "POST";
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(raw.port()));
        request.uploadFile = path;
        request.timeoutMs = 60'000; // longer than the wait below: only the cancel can end it
        Awaited answer;
        const std::shared_ptr<HttpTask> task = answer.start(request);
        QVERIFY(arrived.tryAcquire(1, 15'000));
        task->cancel();
        const std::optional<HttpReply> reply = answer.wait();
        QVERIFY(reply);
        QVERIFY(reply->transportError);
        QCOMPARE(reply->transportError->code, int(QNetworkReply::OperationCanceledError));
        // The connection is given up too, not left waiting for the time-out.
        QVERIFY(closed.tryAcquire(1, 15'000));
    }

    // Qt reads the body in pieces and seeks back to send it again; a file cut short once open
    // ends the body early, never with zeros or the tail where its bytes were.
    void uploadBodySeeksAndIsNeverPadded()
    {
        const QString path = m_dir.filePath(QStringLiteral("body.bin"));
        writeFile(path, pattern(100'000));
        const QByteArray whole = "head" + pattern(100'000) + "tail";
        HttpUploadBody body("head", path, "tail");
        QVERIFY(body.openBody());
        QCOMPARE(body.size(), whole.size());
        const auto readFrom = [&body](qint64 at) {
            QByteArray got = body.seek(at) ? "" : "refused";
            for (QByteArray piece; !(piece = body.read(777)).isEmpty();)
                got += piece;
            return got;
        };
        for (const qint64 at : {0, 2, 4, 50'000, 100'004, 100'006, 100'008})
            QVERIFY2(readFrom(at) == whole.mid(at), qPrintable(QString::number(at)));
        QCOMPARE(readFrom(-1), QByteArray("refused"));
        QCOMPARE(readFrom(whole.size() + 1), QByteArray("refused"));

        QVERIFY(QFile::resize(path, 60'000));
        QVERIFY(readFrom(0) == whole.left(4 + 60'000));
        HttpUploadBody missing({}, m_dir.filePath(QStringLiteral("missing")), {});
        QVERIFY(!missing.openBody());
        QCOMPARE(errno, ENOENT);
    }
};

QTEST_GUILESS_MAIN(TestHttpTransport)
#include "TestHttpTransport.moc"
