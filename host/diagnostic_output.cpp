#include "host/diagnostic_output.h"

#include <QtGlobal>

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace lumaret::host {

namespace {

std::atomic<bool> quiet{false};

void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

GLogWriterOutput writeGLibMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if (quiet.load()) {
        return G_LOG_WRITER_HANDLED;
    }
    return g_log_writer_default(level, fields, count, data);
}

// Text that libraries print through GLib directly, outside its log.
void dropGLibText(const gchar*) {}

} // namespace

bool diagnosticOutputWanted(const char* value) {
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

void installDiagnosticOutput(bool wanted) {
    // GLib accepts its writer once per process; the writer itself looks at `quiet`.
    static const bool writerInstalled = [] {
        g_log_set_writer_func(writeGLibMessage, nullptr, nullptr);
        return true;
    }();
    (void)writerInstalled;
    quiet = !wanted;
    qInstallMessageHandler(wanted ? nullptr : dropQtMessage);
    g_set_printerr_handler(wanted ? nullptr : dropGLibText);
    if (!wanted) {
        // Read when GStreamer starts, which is later: the first peer connection starts it.
        ::setenv("GST_DEBUG", "0", 1);
    }
}

} // namespace lumaret::host
