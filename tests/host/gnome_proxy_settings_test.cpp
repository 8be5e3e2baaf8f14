/*
 * Tests the reader of the desktop's proxy settings against schemas compiled into a temporary
 * folder and values held in a key file backend, so the reader never sees this user's settings.
 * Each fixture writes the schema XML, runs glib-compile-schemas on it, opens the folder as a
 * schema source and points a key file backend at its values file; read() hands both to the reader.
 * The tests cover defaults, configured values, a missing schema, a schema whose port key has
 * another type, and the schema installed on this machine when present.
 */
#include "host/gnome_proxy_settings.h"
#include "host/proxy_routing_error.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

using namespace lumaret::host;

namespace {

// The desktop's proxy schema in the shape the reader expects (ids, paths, keys and types), with
// a port key of `portType` to test a schema of another shape.
QByteArray proxySchema(const char* portType = "i") {
    QByteArray manual = R"(
    <key name="host" type="s"><default>''</default></key>
    <key name="port" type="PORT"><default>DEFAULT</default></key>)";
    // For the default "i" the port default is the bare number 8080; for any other type, e.g. "s",
    // it becomes the quoted '8080' so the schema still compiles and only the key's type differs.
    manual.replace("PORT", portType).replace("DEFAULT", QByteArray(portType) == "i" ? "8080" : "'8080'");
    return R"(<schemalist>
  <enum id="test.ProxyMode">
    <value nick="none" value="0"/><value nick="manual" value="1"/><value nick="auto" value="2"/>
  </enum>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <key name="mode" enum="test.ProxyMode"><default>'none'</default></key>
    <key name="autoconfig-url" type="s"><default>''</default></key>
    <key name="ignore-hosts" type="as"><default>['localhost', '127.0.0.0/8', '::1']</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.http" path="/system/proxy/http/">)" +
           manual + R"(
    <key name="use-authentication" type="b"><default>false</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.https" path="/system/proxy/https/">)" +
           manual + R"(
  </schema>
  <schema id="org.gnome.system.proxy.socks" path="/system/proxy/socks/">)" +
           manual + R"(
  </schema>
</schemalist>
)";
}

// A compiled schema folder and a key file backend, both private to the test.
class SettingsFixture {
public:
    // Each failure is reported with ADD_FAILURE and ends the constructor early, leaving _source or
    // _backend null; read() then passes on whatever was created.
    explicit SettingsFixture(const QByteArray& schema, const QByteArray& values = {}) {
        writeFile("schemas/test.gschema.xml", schema);
        const QString compiler = QStandardPaths::findExecutable("glib-compile-schemas");
        if (compiler.isEmpty()) {
            ADD_FAILURE() << "glib-compile-schemas is missing (package libglib2.0-bin)";
            return;
        }
        QProcess compile;
        compile.start(compiler, {_folder.filePath("schemas")});
        // Waits up to 30 seconds; a timeout counts as a failed compile just like a nonzero exit
        // code.
        if (!compile.waitForFinished(30000) || compile.exitCode() != 0) {
            ADD_FAILURE() << "schema did not compile: " << compile.readAllStandardError().toStdString();
            return;
        }
        GError* error = nullptr;
        _source = g_settings_schema_source_new_from_directory(qPrintable(_folder.filePath("schemas")),
                                                              nullptr, FALSE, &error);
        if (_source == nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        writeFile("values.ini", values);
        // Groups in the values file name paths below "/", so [system/proxy/http] holds the keys of
        // the schema at /system/proxy/http/.
        _backend = g_keyfile_settings_backend_new(qPrintable(_folder.filePath("values.ini")), "/", "root");
    }

    // Releases only what the constructor managed to create.
    ~SettingsFixture() {
        if (_backend != nullptr) {
            g_object_unref(_backend);
        }
        if (_source != nullptr) {
            g_settings_schema_source_unref(_source);
        }
    }

    std::optional<GnomeProxySettings> read() { return readGnomeProxySettings(_source, _backend); }

private:
    void writeFile(const QString& name, const QByteArray& text) {
        QDir(_folder.path()).mkpath(QFileInfo(_folder.filePath(name)).path());
        QFile file(_folder.filePath(name));
        // ASSERT_TRUE inside this void helper returns from writeFile only; the constructor carries
        // on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QTemporaryDir _folder;
    GSettingsSchemaSource* _source = nullptr;
    GSettingsBackend* _backend = nullptr;
};

TEST(GnomeProxySettingsReader, ReadsTheDesktopsValuesThroughGio) {
    SettingsFixture defaults(proxySchema());
    const auto initial = defaults.read();
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->mode, "none");
    // With an empty values file every value is the schema's default: mode none, the three ignored
    // hosts and port 8080.
    EXPECT_EQ(initial->ignoreHosts, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
    EXPECT_EQ(initial->https.port, 8080);

    SettingsFixture configured(proxySchema(), R"([system/proxy]
mode='manual'
ignore-hosts=['*.lan']
[system/proxy/http]
host='http-proxy.lan'
port=3128
use-authentication=true
[system/proxy/https]
host='fd00::1'
port=3129
)");
    const auto manual = configured.read();
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->mode, "manual");
    EXPECT_EQ(manual->ignoreHosts, std::vector<std::string>{"*.lan"});
    EXPECT_EQ(manual->http.host, "http-proxy.lan");
    EXPECT_EQ(manual->http.port, 3128);
    // use-authentication is a key of the http schema only, set true in the values file.
    EXPECT_TRUE(manual->http.useAuthentication);
    EXPECT_EQ(manual->https.host, "fd00::1");
    EXPECT_EQ(manual->https.port, 3129);
    // socks has no group in the values file, so its host stays at the schema default ''.
    EXPECT_EQ(manual->socks.host, "");
}

TEST(GnomeProxySettingsReader, AMissingSchemaIsNoSettingsAndAStrangeOneIsUnreadable) {
    SettingsFixture unrelated(R"(<schemalist>
  <schema id="org.example.other" path="/org/example/other/">
    <key name="x" type="s"><default>''</default></key>
  </schema>
</schemalist>
)");
    // A source without the proxy schema gives nullopt rather than an error.
    EXPECT_EQ(unrelated.read(), std::nullopt);

    // A port key of type "s" instead of "i" must make the reader throw settingsUnavailable rather
    // than return values.
    SettingsFixture strange(proxySchema("s"));
    try {
        strange.read();
        ADD_FAILURE() << "a port of another type was read";
    } catch (const ProxyRoutingFailure& failure) {
        EXPECT_EQ(failure.error(), ProxyRoutingError::settingsUnavailable);
    }
}

// The desktop's own schema when this machine has it (package gsettings-desktop-schemas), read
// with the memory backend the test program selects: the reader must accept its real shape.
TEST(GnomeProxySettingsReader, AcceptsTheInstalledDesktopSchema) {
    // The default source can be null when no schemas are installed; the lookup also searches
    // parent sources (TRUE), and a missing schema skips the test.
    GSettingsSchemaSource* installed = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        installed ? g_settings_schema_source_lookup(installed, "org.gnome.system.proxy", TRUE) : nullptr;
    if (schema == nullptr) {
        GTEST_SKIP() << "the desktop's proxy schema is not installed";
    }
    g_settings_schema_unref(schema);
    // The reader without arguments uses the default source and backend; the test program's main
    // sets GSETTINGS_BACKEND to memory, so only schema defaults are read.
    const auto settings = readGnomeProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->mode, "none");
    EXPECT_EQ(settings->http.port, 8080);
}

} // namespace
