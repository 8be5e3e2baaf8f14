#pragma once

namespace lumaret::host {

// The environment variable that lets diagnostic output through: Qt's own messages, GLib's and
// GStreamer's. The program itself writes none.
inline constexpr const char* kDiagnosticOutputVariable = "LUMARET_DEBUG_LOG";

// True when the variable's value (null when unset) asks for diagnostic output: any value but an
// empty one and "0".
bool diagnosticOutputWanted(const char* value);

// Decides for the whole process, before Qt, GLib or GStreamer say anything: unless `wanted`, Qt's
// and GLib's messages are dropped and GStreamer's debug log is off; when wanted, they go their
// usual way (GStreamer's as its GST_DEBUG variable says). May be called again to change it.
void installDiagnosticOutput(bool wanted);

} // namespace lumaret::host
