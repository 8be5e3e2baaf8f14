#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace lumaret::test {

// A certificate authority and a server certificate for 127.0.0.1, made with the openssl command
// into a temporary folder the first time they are asked for. Nothing is installed anywhere: a
// client trusts the CA only when it is handed to it.
struct TestCertificates {
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey serverKey;
    // A second CA that signed nothing the servers use.
    QSslCertificate otherCa;

    static const TestCertificates& get();

    // The TLS configuration of a test server.
    QSslConfiguration serverConfiguration() const;
};

} // namespace lumaret::test
