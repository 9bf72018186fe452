#pragma once
// The adb server on this machine's adb port, looked at before adb is run. The adb client kills
// a server of another version and starts its own in its place: that would silently end the
// server of another program (an IDE, another utility) and everything it was doing, or, when
// that server does not yield, make every command fail as a USB fault. The backend asks the
// server's version itself, over adb's host protocol, and refuses to go on when it is not the
// bundled adb's.
#include <optional>
#include <string>

#include "backend/core/backend.h"

namespace brisolt {

// The port adb uses: ANDROID_ADB_SERVER_PORT when it is a port number, else 5037.
int adb_server_port();

// The version a server listening on 127.0.0.1:`port` gives for "host:version"; nullopt when
// nothing listens there; -1 when what listens does not answer as an adb server.
std::optional<int> adb_server_version(int port);

// The bundled adb's version ("Android Debug Bridge version 1.0.41" gives 41), read once.
int bundled_adb_version(const Backend& backend);

// Raises a failure naming both versions (the fault adb_foreign_server) when a server of another
// version holds the port. Nothing is sent to that server but the version question.
void refuse_foreign_adb_server(const Backend& backend);

}  // namespace brisolt
