#pragma once

#include "host/system_proxy_settings.h"

#include <optional>

struct _GSettingsSchemaSource;
struct _GSettingsBackend;

namespace lumaret::host {

// The GNOME proxy settings through GIO; none when the desktop's proxy schema is not installed.
// Throws ProxyRoutingFailure (settingsUnavailable) when the schema is there but not in the
// expected shape. `source` and `backend` default to the process's own.
std::optional<GnomeProxySettings> readGnomeProxySettings(_GSettingsSchemaSource* source = nullptr,
                                                         _GSettingsBackend* backend = nullptr);

} // namespace lumaret::host
