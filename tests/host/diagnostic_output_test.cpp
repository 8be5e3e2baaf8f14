/*
 * Checks the diagnostic switch: which values of its environment variable turn output on, and that
 * installing the output with false silences Qt, GLib and GStreamer messages on standard error
 * while true lets them through. Standard error is captured by pointing descriptor 2 at a temporary
 * file while the messages are emitted, then restoring the saved descriptor.
 */
#include "host/diagnostic_output.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryFile>
#include <QtGlobal>

#include <glib.h>

#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

using namespace lumaret::host;

namespace {

// What `emit` writes to this process's standard error.
std::string standardErrorOf(const std::function<void()>& emit) {
    QTemporaryFile file;
    if (!file.open()) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    // Flushing before the swap keeps text buffered earlier out of the file; flushing again after
    // `emit` pushes its text into the file before descriptor 2 is restored.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file.handle(), 2);
    emit();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Writes through descriptor 2 share the file's position, which is left at the end, so it is
    // rewound before reading.
    file.seek(0);
    return file.readAll().toStdString();
}

TEST(DiagnosticOutput, AskedForByAnyValueButEmptyAndZero) {
    EXPECT_EQ(std::string(kDiagnosticOutputVariable), "LUMARET_DEBUG_LOG");
    const struct {
        const char* value;
        bool wanted;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(diagnosticOutputWanted(c.value), c.wanted);
    }
}

TEST(DiagnosticOutput, QtGLibAndGStreamerStayQuietUnlessAskedFor) {
    const QByteArray savedGst = qgetenv("GST_DEBUG");
    // Qt would otherwise send messages to the journal when standard error is not a terminal.
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
    auto emitAll = [] {
        qWarning("qt warning");
        qCritical("qt critical");
        g_warning("glib warning");
        g_message("glib message");
        g_printerr("glib text\n");
    };
    installDiagnosticOutput(false);
    EXPECT_EQ(standardErrorOf(emitAll), "");
    // Quiet mode also sets GST_DEBUG to "0"; the value found before the test is put back at its
    // end.
    EXPECT_EQ(qgetenv("GST_DEBUG"), "0");

    installDiagnosticOutput(true);
    const std::string shown = standardErrorOf(emitAll);
    for (const char* text : {"qt warning", "qt critical", "glib warning", "glib message", "glib text"}) {
        EXPECT_NE(shown.find(text), std::string::npos) << text << " missing from: " << shown;
    }
    savedGst.isNull() ? qunsetenv("GST_DEBUG") : qputenv("GST_DEBUG", savedGst);
    qunsetenv("QT_FORCE_STDERR_LOGGING");
}

} // namespace
