/*
 * Reads the GNOME desktop's proxy settings through GIO into a GnomeProxySettings value.
 * readGnomeProxySettings first checks that the proxy schema exists at all, then opens one
 * SchemaReader for the main schema and one for each of the http, https and socks child schemas.
 * Each reader checks a key's presence and value type before reading it and throws
 * ProxyRoutingFailure (settingsUnavailable) on any mismatch. The unique_ptr aliases with Deleter
 * own each GLib object, so every early throw still releases what was acquired.
 */
#include "host/gnome_proxy_settings.h"

#include "host/proxy_routing_error.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <memory>
#include <string>

namespace lumaret::host {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

// Adapts a GLib free function to unique_ptr; the function is a template argument, so the deleter
// carries no state.
template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, Deleter<GSettingsSchema, g_settings_schema_unref>>;

// g_object_unref takes a gpointer, so this wrapper gives it the exact GSettings* signature that
// Deleter's function parameter requires.
void unrefObject(GSettings* settings) {
    g_object_unref(settings);
}
using SettingsPtr = std::unique_ptr<GSettings, Deleter<GSettings, unrefObject>>;

void freeText(gchar* text) {
    g_free(text);
}
void freeTexts(gchar** texts) {
    g_strfreev(texts);
}

[[noreturn]] void unavailable() {
    throw ProxyRoutingFailure(ProxyRoutingError::settingsUnavailable);
}

// One schema with the keys it must have, read through `backend`. GSettings aborts on a key that
// its schema lacks or on a type mismatch, so every key is checked before it is read.
class SchemaReader {
public:
    // The lookup also searches parent sources. A schema without a fixed path is relocatable and
    // would need a path that g_settings_new_full is not given here, so it counts as unavailable.
    SchemaReader(GSettingsSchemaSource* source, GSettingsBackend* backend, const char* id) {
        _schema.reset(g_settings_schema_source_lookup(source, id, TRUE));
        if (!_schema || g_settings_schema_get_path(_schema.get()) == nullptr) {
            unavailable();
        }
        _settings.reset(g_settings_new_full(_schema.get(), backend, nullptr));
    }

    std::string text(const char* key) const {
        require(key, "s");
        std::unique_ptr<gchar, Deleter<gchar, freeText>> value(g_settings_get_string(_settings.get(), key));
        // A null result becomes an empty string rather than an error.
        return value ? std::string(value.get()) : std::string();
    }

    int integer(const char* key) const {
        require(key, "i");
        return g_settings_get_int(_settings.get(), key);
    }

    bool boolean(const char* key) const {
        require(key, "b");
        return g_settings_get_boolean(_settings.get(), key) != FALSE;
    }

    std::vector<std::string> texts(const char* key) const {
        require(key, "as");
        std::unique_ptr<gchar*, Deleter<gchar*, freeTexts>> values(g_settings_get_strv(_settings.get(), key));
        std::vector<std::string> result;
        // The array ends with a null entry; a null array yields an empty vector.
        for (gchar** value = values.get(); value && *value; ++value) {
            result.emplace_back(*value);
        }
        return result;
    }

    // Only the http schema passes true. For https and socks the "use-authentication" key is never
    // required, so those schemas need not have it, and their useAuthentication stays false.
    ManualProxy manual(bool withAuthentication) const {
        ManualProxy proxy;
        proxy.host = text("host");
        proxy.port = integer("port");
        proxy.useAuthentication = withAuthentication && boolean("use-authentication");
        return proxy;
    }

private:
    // Returns only when the key exists and its declared type equals `type` exactly; for example, a
    // "port" declared as "u" would not match "i" and throws. The key is unreferenced before the
    // throw, so nothing leaks.
    void require(const char* key, const char* type) const {
        if (!g_settings_schema_has_key(_schema.get(), key)) {
            unavailable();
        }
        GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(_schema.get(), key);
        const bool matches = g_variant_type_equal(g_settings_schema_key_get_value_type(schemaKey),
                                                  G_VARIANT_TYPE(type)) != FALSE;
        g_settings_schema_key_unref(schemaKey);
        if (!matches) {
            unavailable();
        }
    }

    SchemaPtr _schema;
    SettingsPtr _settings;
};

} // namespace

// Returns none only when there is no schema source or no proxy schema. A missing or malformed
// child schema throws instead.
std::optional<GnomeProxySettings> readGnomeProxySettings(GSettingsSchemaSource* source,
                                                         GSettingsBackend* backend) {
    if (source == nullptr) {
        source = g_settings_schema_source_get_default();
    }
    if (source == nullptr) {
        return std::nullopt; // no schemas installed at all
    }
    // Only a presence probe, released at the end of the function; SchemaReader looks the schema up
    // again for itself.
    SchemaPtr present(g_settings_schema_source_lookup(source, kProxySchema, TRUE));
    if (!present) {
        return std::nullopt;
    }
    const SchemaReader proxy(source, backend, kProxySchema);
    GnomeProxySettings settings;
    settings.mode = proxy.text("mode"); // an enumeration reads as its nick
    settings.autoconfigUrl = proxy.text("autoconfig-url");
    settings.ignoreHosts = proxy.texts("ignore-hosts");
    settings.http = SchemaReader(source, backend, "org.gnome.system.proxy.http").manual(true);
    settings.https = SchemaReader(source, backend, "org.gnome.system.proxy.https").manual(false);
    settings.socks = SchemaReader(source, backend, "org.gnome.system.proxy.socks").manual(false);
    return settings;
}

} // namespace lumaret::host
