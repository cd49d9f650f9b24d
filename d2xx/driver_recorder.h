// Recording of the whole conversation with the driver library into a driver
// trace (docs/driver-trace.md): every slot of appState.d2xx is replaced by a
// wrapper that calls the driver, times the call and appends one line. Its parts:
// the wrappers (recorder_wrappers.cpp), the numbering of handles
// (trace_handles.h), the bytes in flight (trace_echo.h), the file's header
// (trace_header.h) and the file's own writing thread (trace_writer.h).
#pragma once

// Opens path (created or truncated), writes the header and puts the wrappers in
// front of every entry point the binding found. Call it once, after LoadD2xx
// succeeded and before any worker runs. role is "enumeration" or "child";
// command the run's command with only the options that shape the conversation.
// False (and nothing replaced) when the file cannot be created, its writing
// thread cannot start or no driver is bound.
bool StartDriverRecording(const wchar_t *path, const char *role, const char *command);

// Puts the driver's own entry points back, writes every line still held and
// closes the file, waiting for the disk however slow it is. Call it before
// UnloadD2xx or at the end of the process, once no driver call is under way.
// Does nothing when not recording.
void StopDriverRecording();
