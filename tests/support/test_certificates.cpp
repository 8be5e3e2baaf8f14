#include "support/test_certificates.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <stdexcept>

namespace lumaret::test {

namespace {

// Throws when openssl has not ended within 30 seconds, has crashed or has exited non-zero; the
// message carries the arguments and whatever it wrote to standard error.
void openssl(const QString& folder, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        throw std::runtime_error("openssl " + arguments.join(u' ').toStdString() +
                                 " failed: " + process.readAllStandardError().toStdString());
    }
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    return file.readAll();
}

// A short write counts as a failure, just like an open that fails.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

// Makes a self-signed P-256 CA that is valid for two days, with its unencrypted key (-nodes) in
// name.key and its certificate in name.pem.
void makeCa(const QString& folder, const QString& name, const QString& subject) {
    openssl(folder,
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             name + ".key", "-out", name + ".pem", "-days", "2", "-subj", subject, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// Everything is read into memory before returning, because the QTemporaryDir removes its folder
// and the files in it when it goes out of scope.
TestCertificates make() {
    QTemporaryDir dir;
    if (!dir.isValid()) {
        throw std::runtime_error("no temporary folder");
    }
    const QString folder = dir.path();
    makeCa(folder, "ca", "/CN=Lumaret Test CA");
    makeCa(folder, "other", "/CN=Lumaret Unrelated CA");
    openssl(folder, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
    writeFile(folder + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                      "basicConstraints=CA:FALSE\n"
                                      "keyUsage=critical,digitalSignature\n"
                                      "extendedKeyUsage=serverAuth\n");
    openssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});

    TestCertificates certificates;
    certificates.ca = QSslCertificate(readFile(folder + "/ca.pem"));
    certificates.otherCa = QSslCertificate(readFile(folder + "/other.pem"));
    certificates.server = QSslCertificate(readFile(folder + "/server.pem"));
    certificates.serverKey = QSslKey(readFile(folder + "/server.key"), QSsl::Ec);
    if (certificates.ca.isNull() || certificates.server.isNull() || certificates.serverKey.isNull()) {
        throw std::runtime_error("test certificates did not load");
    }
    return certificates;
}

} // namespace

// The certificates are a function-local static, so the openssl calls run once per process, on the
// first call. If making them throws, the static stays unmade and the next call tries again.
const TestCertificates& TestCertificates::get() {
    static const TestCertificates certificates = make();
    return certificates;
}

QSslConfiguration TestCertificates::serverConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(server);
    configuration.setPrivateKey(serverKey);
    // VerifyNone means the server does not ask the client for a certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

} // namespace lumaret::test
